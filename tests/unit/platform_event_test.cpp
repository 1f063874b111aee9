#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "platform/waitable.h"

namespace quillet::platform {
namespace {

using Mode = Event::Mode;

// Bound for waits that must end; a hang fails the test instead of blocking the run.
constexpr int32_t kBound = 30000;

TEST(EventTest, ManualResetStaysSetForEveryWaitUntilReset) {
  Event e(Mode::kManualReset);
  EXPECT_FALSE(e.IsSet());
  EXPECT_EQ(WaitForAny({&e.waitable()}, 0), kWaitTimeout);
  e.Set();
  EXPECT_EQ(WaitForAny({&e.waitable()}, 0), 0);
  EXPECT_EQ(WaitForAny({&e.waitable()}, kInfinite), 0);
  EXPECT_TRUE(e.IsSet());
  e.Reset();
  EXPECT_FALSE(e.IsSet());
  EXPECT_EQ(WaitForAny({&e.waitable()}, 0), kWaitTimeout);
  Event initially(Mode::kManualReset, true);
  EXPECT_TRUE(initially.IsSet());
}

TEST(EventTest, AutoResetWaitConsumesOneSignalIsSetDoesNot) {
  Event e(Mode::kAutoReset, true);
  EXPECT_TRUE(e.IsSet());
  EXPECT_TRUE(e.IsSet());
  EXPECT_EQ(WaitForAny({&e.waitable()}, 0), 0);
  EXPECT_FALSE(e.IsSet());
  EXPECT_EQ(WaitForAny({&e.waitable()}, 0), kWaitTimeout);
  e.Set();
  e.Set();  // a set event does not count signals
  EXPECT_EQ(WaitForAny({&e.waitable()}, 0), 0);
  EXPECT_EQ(WaitForAny({&e.waitable()}, 0), kWaitTimeout);
}

TEST(EventTest, FirstSetObjectInListOrderWins) {
  struct Row {
    const char* name;
    bool a_set, b_set, c_set;
    int32_t expected;
  };
  const Row rows[] = {
      {"none", false, false, false, kWaitTimeout}, {"only last", false, false, true, 2},
      {"all", true, true, true, 0},                {"middle and last", false, true, true, 1},
      {"first and last", true, false, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Event a(Mode::kManualReset, row.a_set);
    Event b(Mode::kAutoReset, row.b_set);
    Event c(Mode::kAutoReset, row.c_set);
    EXPECT_EQ(WaitForAny({&a.waitable(), &b.waitable(), &c.waitable()}, 0), row.expected);
    // Only the winner is consumed: auto-reset events behind it keep their signal.
    EXPECT_EQ(b.IsSet(), row.b_set && row.expected != 1);
    EXPECT_EQ(c.IsSet(), row.c_set && row.expected != 2);
  }
}

TEST(EventTest, InvalidListFailsAndPositiveTimeoutExpires) {
  EXPECT_EQ(WaitForAny(std::span<Waitable* const>(), kInfinite), kWaitFailed);
  Event e(Mode::kManualReset);
  EXPECT_EQ(WaitForAny({&e.waitable(), nullptr}, kInfinite), kWaitFailed);
  EXPECT_EQ(WaitForAny({&e.waitable()}, 20), kWaitTimeout);
  // The timed-out wait left nothing registered behind.
  EXPECT_EQ(e.waitable().PendingWaitersForTesting(), 0u);
}

TEST(EventTest, SetFromAnotherThreadEndsUnlimitedWaitOnLaterObject) {
  Event stop(Mode::kManualReset);
  Event job(Mode::kManualReset);
  auto result = std::async(std::launch::async, [&] {
    return WaitForAny({&stop.waitable(), &job.waitable()}, kInfinite);
  });
  ASSERT_TRUE(WaitForPendingWaitersForTesting(job.waitable(), 1, kBound));
  job.Set();
  EXPECT_EQ(result.get(), 1);
}

// Starts `count` threads that each wait once on `objects` and record the result.
class WaitingThreads {
 public:
  WaitingThreads(size_t count, std::vector<Waitable*> objects) : objects_(std::move(objects)) {
    results_.resize(count, Waiter::kPending);
    for (size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] {
        const int32_t r = WaitForAny(objects_, kBound);
        results_[i] = r;
      });
    }
  }
  ~WaitingThreads() { Join(); }
  void Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  const std::vector<int32_t>& results() {
    Join();
    return results_;
  }

 private:
  std::vector<Waitable*> objects_;
  std::vector<int32_t> results_;
  std::vector<std::thread> threads_;
};

TEST(EventTest, PulseWakesEveryWaiterPresentAndLeavesEventClear) {
  constexpr size_t kThreads = 8;
  Event stop(Mode::kManualReset);
  Event result(Mode::kManualReset);
  WaitingThreads waiters(kThreads, {&result.waitable(), &stop.waitable()});
  ASSERT_TRUE(WaitForPendingWaitersForTesting(result.waitable(), kThreads, kBound));
  result.Pulse();
  EXPECT_FALSE(result.IsSet());
  // Decided inside Pulse: nobody is left waiting, before any of them has run again.
  EXPECT_EQ(result.waitable().PendingWaitersForTesting(), 0u);
  for (int32_t r : waiters.results()) EXPECT_EQ(r, 0);
  // A wait that starts after the pulse does not see it.
  EXPECT_EQ(WaitForAny({&result.waitable()}, 0), kWaitTimeout);
}

TEST(EventTest, AutoResetReleasesExactlyOneWaiterPerSignal) {
  constexpr size_t kThreads = 6;
  Event e(Mode::kAutoReset);
  WaitingThreads waiters(kThreads, {&e.waitable()});
  ASSERT_TRUE(WaitForPendingWaitersForTesting(e.waitable(), kThreads, kBound));
  e.Pulse();
  EXPECT_EQ(e.waitable().PendingWaitersForTesting(), kThreads - 1);
  EXPECT_FALSE(e.IsSet());
  e.Set();
  EXPECT_EQ(e.waitable().PendingWaitersForTesting(), kThreads - 2);
  EXPECT_FALSE(e.IsSet()) << "the signal went to a waiter, not into the event";
  for (size_t i = 2; i < kThreads; ++i) e.Set();
  for (int32_t r : waiters.results()) EXPECT_EQ(r, 0);
  EXPECT_FALSE(e.IsSet());
}

TEST(EventTest, SetWhileWaitingOnSeveralAutoEventsConsumesOnlyTheOneThatEndedTheWait) {
  Event first(Mode::kAutoReset);
  Event second(Mode::kAutoReset);
  auto result = std::async(std::launch::async, [&] {
    return WaitForAny({&first.waitable(), &second.waitable()}, kBound);
  });
  ASSERT_TRUE(WaitForPendingWaitersForTesting(second.waitable(), 1, kBound));
  second.Set();
  EXPECT_EQ(result.get(), 1);
  EXPECT_FALSE(second.IsSet());
  first.Set();
  EXPECT_TRUE(first.IsSet()) << "no waiter is left to take it";
}

// Two threads hand a token back and forth through two auto-reset events: a lost wake-up or
// a double consumption stops the game (the bounded waits then fail).
TEST(EventTest, PingPongOverAutoResetEventsLosesNoSignal) {
  constexpr int kRounds = 5000;
  Event ping(Mode::kAutoReset);
  Event pong(Mode::kAutoReset);
  Event stop(Mode::kManualReset);
  auto partner = std::async(std::launch::async, [&] {
    int rounds = 0;
    while (WaitForAny({&stop.waitable(), &ping.waitable()}, kBound) == 1) {
      ++rounds;
      pong.Set();
    }
    return rounds;
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.Set();
    ASSERT_EQ(WaitForAny({&pong.waitable()}, kBound), 0) << "round " << i;
  }
  stop.Set();
  EXPECT_EQ(partner.get(), kRounds);
}

// Many threads wait on manual events that others set and reset: every waiter ends with a
// valid index, and a stop set at the end releases everybody still waiting.
TEST(EventTest, ManyThreadsWaitingAndSettingEndWithStop) {
  constexpr int kWaiters = 8;
  constexpr int kSetters = 4;
  constexpr int kRounds = 2000;
  Event stop(Mode::kManualReset);
  Event a(Mode::kManualReset);
  Event b(Mode::kAutoReset);
  std::atomic<int> bad_results{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      for (;;) {
        const int32_t r = WaitForAny({&stop.waitable(), &a.waitable(), &b.waitable()}, kBound);
        if (r == 0) return;
        if (r != 1 && r != 2) bad_results.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> setters;
  for (int i = 0; i < kSetters; ++i) {
    setters.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        if (i % 2 == 0) {
          a.Set();
          a.Reset();
        } else {
          b.Set();
          a.Pulse();
        }
      }
    });
  }
  for (auto& t : setters) t.join();
  a.Reset();
  stop.Set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad_results.load(), 0);
}

// A wait satisfied under DeferWakes is decided at the Set (the signal is taken at once), but
// its thread runs again only when the scope ends.
TEST(EventTest, DeferWakesHoldsTheWakeUpNotTheDecision) {
  Event job(Mode::kAutoReset);
  auto result =
      std::async(std::launch::async, [&] { return WaitForAny({&job.waitable()}, kBound); });
  ASSERT_TRUE(WaitForPendingWaitersForTesting(job.waitable(), 1, kBound));
  {
    DeferWakes outer;
    {
      DeferWakes inner;
      job.Set();
    }
    EXPECT_EQ(job.waitable().PendingWaitersForTesting(), 0u);
    EXPECT_FALSE(job.IsSet()) << "the waiter took the signal at the Set";
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "woken before the outermost scope ended";
  }
  EXPECT_EQ(result.get(), 0);
}

// Satisfied under DeferWakes, then timed out before the scope ended: the wait keeps the
// signal and returns only once it is woken (its record lives on the waiter's stack until then).
TEST(EventTest, WaitSatisfiedBeforeItsTimeOutReturnsTheSignalAfterTheDeferredWake) {
  Event job(Mode::kAutoReset);
  auto result = std::async(std::launch::async, [&] { return WaitForAny({&job.waitable()}, 500); });
  ASSERT_TRUE(WaitForPendingWaitersForTesting(job.waitable(), 1, kBound));
  {
    DeferWakes wakes;
    job.Set();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // past the waiter's time-out
    EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  EXPECT_EQ(result.get(), 0);
  EXPECT_FALSE(job.IsSet());
}

// A time-out that runs out just as the event is set: the signal either ends the wait or
// stays in the event, never both and never neither. Run with and without deferred wake-ups,
// where the waiter may time out between being satisfied and being woken.
TEST(EventTest, SignalRacingATimeOutIsTakenExactlyOnce) {
  constexpr int kRounds = 600;
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "direct");
    int taken = 0;
    for (int round = 0; round < kRounds; ++round) {
      Event e(Mode::kAutoReset);
      auto waiter = std::async(std::launch::async, [&] { return WaitForAny({&e.waitable()}, 1); });
      // Set from before the wait starts to after its 1 ms deadline.
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 8)));
      {
        std::optional<DeferWakes> wakes;
        if (deferred) wakes.emplace();
        e.Set();
      }
      const int32_t r = waiter.get();
      ASSERT_TRUE(r == 0 || r == kWaitTimeout) << r;
      ASSERT_NE(r == 0, e.IsSet()) << "round " << round;
      taken += r == 0 ? 1 : 0;
    }
    // How many rounds the signal won (both outcomes should occur), in the XML report.
    RecordProperty(deferred ? "taken_deferred" : "taken_direct", taken);
  }
}

}  // namespace
}  // namespace quillet::platform
