#include "Platform/ForkSafeLocks.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

#include "Platform/ProcessLifetime.h"

namespace platform {
namespace {

struct Registered {
  std::mutex* lock;
  void (*inChild)(void*);
  void* context;
};

class Registry {
 public:
  static Registry& shared() {
    // Kept until exit (released only by an unloaded module): a fork may come at any time, during exit too.
    static Registry& registry = *keepUntilExit(new Registry());
    return registry;
  }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void add(const Registered& entry) {
    const std::lock_guard guard(guard_);
    locks_.push_back(entry);
  }
  void remove(std::mutex* lock) {
    const std::lock_guard guard(guard_);
    std::erase_if(locks_, [lock](const Registered& entry) { return entry.lock == lock; });
  }

 private:
  Registry() { ::pthread_atfork(&beforeFork, &inParent, &inChild); }

  static void beforeFork() {
    Registry& self = shared();
    self.guard_.lock();
    for (const Registered& entry : self.locks_) entry.lock->lock();
  }
  static void inParent() {
    Registry& self = shared();
    for (const Registered& entry : self.locks_) entry.lock->unlock();
    self.guard_.unlock();
  }
  // In the child, the one thread left is the one that took the locks.
  static void inChild() {
    Registry& self = shared();
    for (const Registered& entry : self.locks_) {
      if (entry.inChild != nullptr) entry.inChild(entry.context);
      entry.lock->unlock();
    }
    self.guard_.unlock();
  }

  std::mutex guard_;  // taken before any registered lock, never while one is held
  std::vector<Registered> locks_;
};

}  // namespace

void ForkSafeLocks::add(std::mutex* lock, void (*inChild)(void*), void* context) {
  Registry::shared().add({lock, inChild, context});
}

void ForkSafeLocks::remove(std::mutex* lock) {
  Registry::shared().remove(lock);
}

}  // namespace platform
