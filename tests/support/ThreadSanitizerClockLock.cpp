// GCC 12's ThreadSanitizer does not intercept pthread_mutex_clocklock, which std::timed_mutex::try_lock_for
// uses, so it sees the lock taken without knowing it and reports races on what it guards. In the
// ThreadSanitizer build of the tests only, the call goes to pthread_mutex_timedlock, which it does intercept.

#if defined(KAVEX_TSAN)

#include <pthread.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  // The same wait, measured against the clock pthread_mutex_timedlock reads.
  timespec now{};
  timespec realNow{};
  clock_gettime(clock, &now);
  clock_gettime(CLOCK_REALTIME, &realNow);
  long long nanoseconds = (static_cast<long long>(deadline->tv_sec) - now.tv_sec) * 1000000000LL +
                          (deadline->tv_nsec - now.tv_nsec);
  if (nanoseconds < 0) nanoseconds = 0;
  nanoseconds += static_cast<long long>(realNow.tv_sec) * 1000000000LL + realNow.tv_nsec;
  const timespec realDeadline{static_cast<time_t>(nanoseconds / 1000000000LL), nanoseconds % 1000000000LL};
  return pthread_mutex_timedlock(mutex, &realDeadline);
}

// Referenced from the test programs' main, so the linker always takes this file from the support library.
extern "C" void kavexThreadSanitizerClockLockLinked() {}

#endif
