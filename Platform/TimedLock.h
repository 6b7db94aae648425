#pragma once
// A lock that a caller may wait for with a deadline, on one futex word: taking it free and letting it go
// with nobody waiting are one atomic instruction each, inline, with no call into the C library. It meets
// the standard's timed lockable requirements (std::unique_lock, std::lock_guard).

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {

class TimedLock {
 public:
  TimedLock() = default;
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;

  bool try_lock() {
    std::uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void lock() {
    if (!try_lock()) waitUntil(nullptr);
  }
  template <class Rep, class Period>
  bool try_lock_for(std::chrono::duration<Rep, Period> timeout) {
    if (try_lock()) return true;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(timeout);
    return waitUntil(&deadline);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithWaiters) wakeOne();
  }

  // For the holder: whether other threads are waiting for the lock (or about to), so that it may let it go
  // before work that needs no lock instead of making them wait through it. A hint: it may change at once.
  bool othersWaiting() const { return waiting_.load(std::memory_order_relaxed) != 0; }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kHeldWithWaiters = 2;

  // Waits for the lock until `deadline` (on the steady clock), or for good without one; true once taken.
  // It spins a little first: the holder mostly lets go within a fraction of a microsecond, and a thread that
  // goes to sleep costs the holder a system call to wake it and itself the time to wake up.
  bool waitUntil(const std::chrono::steady_clock::time_point* deadline);
  bool sleepUntil(const std::chrono::steady_clock::time_point* deadline);
  void wakeOne();

  std::atomic<std::uint32_t> state_{kFree};
  std::atomic<std::uint32_t> waiting_{0};  // threads in waitUntil
};

}  // namespace platform
