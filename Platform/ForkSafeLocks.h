#pragma once
// Locks that a fork must not leave held in the child: each is taken before the process forks and let go on
// both sides afterwards, so a child never inherits a lock held by a thread that it does not have (a watcher
// in the middle of its work). An object with a thread of its own is also told, in the child, that its
// thread stayed behind in the parent.

#include <mutex>

namespace platform {

class ForkSafeLocks {
 public:
  ForkSafeLocks() = delete;

  // `inChild`, when given, runs in the child right after a fork, with `lock` held, and may only set plain
  // values of `context`.
  static void add(std::mutex* lock, void (*inChild)(void* context) = nullptr, void* context = nullptr);
  static void remove(std::mutex* lock);
};

}  // namespace platform
