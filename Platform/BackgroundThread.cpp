/*
 * Starts a thread with signals blocked by changing the caller's own mask around the creation and
 * restoring it whether that succeeds or throws.
 */
#include "Platform/BackgroundThread.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>

namespace platform {

std::thread startBackgroundThread(std::function<void()> body) {
  // A new thread starts with its creator's mask.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // Blocking inside body instead would leave a moment in which the new thread could still take a
  // signal.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
}

}  // namespace platform
