// The writer's lock: mutual exclusion between threads, and a wait with a deadline that gives up in time or
// takes the lock when it is let go meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/TimedLock.h"

namespace {

using namespace std::chrono_literals;

TEST(TimedLockTest, ThreadsTakeTurns) {
  platform::TimedLock lock;
  long counter = 0;  // plain, guarded only by the lock
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50'000; ++i) {
        if (t % 2 == 0) {
          const std::lock_guard held(lock);
          ++counter;
        } else {
          std::unique_lock held(lock, 1s);
          ASSERT_TRUE(held.owns_lock());
          ++counter;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 4 * 50'000);
}

TEST(TimedLockTest, AWaitGivesUpAtItsDeadlineOrTakesTheLockLetGoBefore) {
  platform::TimedLock lock;
  std::promise<void> taken;
  std::promise<void> letGo;
  std::thread holder([&] {
    const std::lock_guard held(lock);
    taken.set_value();
    letGo.get_future().wait();
  });
  taken.get_future().wait();
  EXPECT_FALSE(lock.try_lock());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock.try_lock_for(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    letGo.set_value();
  });
  EXPECT_TRUE(lock.try_lock_for(10s));
  lock.unlock();
  releaser.join();
  holder.join();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
