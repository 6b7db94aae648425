#include "Platform/TimedLock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Sleeps while `word` holds `expected`, until the absolute time `deadline` on CLOCK_MONOTONIC (the steady
// clock) when given. False when the deadline passed.
bool futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* deadline) {
  // The bitset form takes an absolute time, so a wait woken early and taken again never lasts longer.
  const long result =
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
  return result == 0 || errno != ETIMEDOUT;
}

// A microsecond or two of looking before going to sleep: longer than the writer holds its lock for a line.
constexpr int kSpins = 100;

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

bool TimedLock::waitUntil(const std::chrono::steady_clock::time_point* deadline) {
  waiting_.fetch_add(1, std::memory_order_relaxed);
  bool taken = false;
  for (int spin = 0; spin < kSpins && !taken; ++spin) {
    pause();
    taken = state_.load(std::memory_order_relaxed) == kFree && try_lock();
  }
  if (!taken) taken = sleepUntil(deadline);
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  return taken;
}

bool TimedLock::sleepUntil(const std::chrono::steady_clock::time_point* deadline) {
  timespec until{};
  if (deadline != nullptr) {
    const auto sinceEpoch = deadline->time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    until.tv_sec = static_cast<time_t>(seconds.count());
    until.tv_nsec = static_cast<long>(std::chrono::nanoseconds(sinceEpoch - seconds).count());
  }
  // Whoever sleeps marks the lock as waited for, so that its holder wakes one sleeper when it lets go.
  while (state_.exchange(kHeldWithWaiters, std::memory_order_acquire) != kFree) {
    if (!futexWait(state_, kHeldWithWaiters, deadline != nullptr ? &until : nullptr)) {
      // One last look: the lock may have been let go just as the time ran out.
      return try_lock();
    }
  }
  return true;
}

void TimedLock::wakeOne() {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr,
            nullptr, 0);
}

}  // namespace platform
