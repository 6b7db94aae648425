#pragma once
// A thread of the library's own beside the host application's threads (a watcher): it runs with every signal
// blocked, so it never takes a signal meant for the host's own threads.

#include <functional>
#include <thread>

namespace platform {

// Throws std::system_error when no thread can be made; the caller's signal mask stays as it was.
std::thread startBackgroundThread(std::function<void()> body);

}  // namespace platform
