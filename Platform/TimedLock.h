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

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kHeldWithWaiters = 2;

  // Waits for the lock until `deadline` (on the steady clock), or for good without one; true once taken.
  bool waitUntil(const std::chrono::steady_clock::time_point* deadline);
  void wakeOne();

  std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace platform
