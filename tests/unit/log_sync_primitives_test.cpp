#include "log/sync_primitives.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace quillet::log {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

TEST(AdaptiveMutexTest, KeepsACounterExactUnderContention) {
  AdaptiveMutex mutex;
  int64_t counter = 0;  // guarded by mutex
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        AdaptiveMutexLock lock(mutex);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(AutoResetEventTest, SetsBeforeAWaitCollapseIntoOne) {
  AutoResetEvent event;
  event.Set();
  event.Set();
  event.Wait();                       // consumes the one set
  EXPECT_FALSE(event.WaitFor(10));    // nothing left
  event.Set();
  EXPECT_TRUE(event.WaitFor(10000));  // a set before a timed wait is seen
}

// Ping-pong between two threads: every Set wakes exactly the waiter, none is lost, even when a
// Set races with a waiter going to sleep.
TEST(AutoResetEventTest, NoWakeUpIsLostBetweenTwoThreads) {
  AutoResetEvent ping;
  AutoResetEvent pong;
  constexpr int kRounds = 20000;
  auto partner = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) {
      ping.Wait();
      pong.Set();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.Set();
    pong.Wait();
  }
  ASSERT_EQ(partner.wait_for(kBound), std::future_status::ready);
}

TEST(ManualResetEventTest, StaysSetForEveryWaiterUntilReset) {
  ManualResetEvent event(false);
  EXPECT_FALSE(event.IsSet());
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      event.Wait();
      ++passed;
    });
  }
  event.Set();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(passed.load(), 3);
  event.Wait();  // still set: returns at once
  event.Reset();
  EXPECT_FALSE(event.IsSet());
}

}  // namespace
}  // namespace quillet::log
