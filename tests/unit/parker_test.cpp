#include "common/parker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace quillet {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(ParkerTest, WakeBeforeSleepIsKeptUntilReset) {
  Parker parker;
  EXPECT_FALSE(parker.IsWoken());
  EXPECT_FALSE(parker.SleepUntil(steady_clock::now())) << "a passed deadline returns at once";
  parker.Wake();
  EXPECT_TRUE(parker.IsWoken());
  EXPECT_TRUE(parker.SleepUntil(steady_clock::now()));
  parker.Sleep();  // returns: still woken
  parker.Reset();
  EXPECT_FALSE(parker.IsWoken());
  EXPECT_FALSE(parker.SleepUntil(steady_clock::now() + milliseconds(5)));
}

// What the waker wrote before Wake is seen by the sleeper after it; the sleeper resets and
// sleeps again for the next value. A lost wake-up hangs the exchange (bounded by the future).
TEST(ParkerTest, HandsValuesBackAndForthWithoutLosingAWake) {
  constexpr int kRounds = 5000;
  Parker to_partner;
  Parker to_main;
  int value = 0;  // written before each Wake, read after each wake is seen
  auto partner = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!to_partner.SleepUntil(steady_clock::now() + std::chrono::seconds(30))) return false;
      to_partner.Reset();
      if (value != 2 * i + 1) return false;
      ++value;
      to_main.Wake();
    }
    return true;
  });
  for (int i = 0; i < kRounds; ++i) {
    value = 2 * i + 1;
    to_partner.Wake();
    ASSERT_TRUE(to_main.SleepUntil(steady_clock::now() + std::chrono::seconds(30))) << i;
    to_main.Reset();
    ASSERT_EQ(value, 2 * i + 2);
  }
  EXPECT_TRUE(partner.get());
}

// A wake that comes as the deadline passes: either the sleep reports it, or the Parker still
// holds it afterwards; it is never lost.
TEST(ParkerTest, WakeRacingTheDeadlineIsNeverLost) {
  for (int round = 0; round < 1000; ++round) {
    Parker parker;
    auto sleeper = std::async(std::launch::async, [&] {
      return parker.SleepUntil(steady_clock::now() + std::chrono::microseconds(500));
    });
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 8)));
    parker.Wake();
    const bool woken = sleeper.get();
    ASSERT_TRUE(parker.IsWoken()) << "round " << round << (woken ? " (seen)" : " (timed out)");
  }
}

}  // namespace
}  // namespace quillet
