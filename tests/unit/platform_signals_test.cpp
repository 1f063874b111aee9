// Its own binary: the test sends SIGTERM, SIGINT and SIGHUP to the whole process.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace quillet::platform {
namespace {

TEST(SignalsTest, TermAndIntSetTheStopEventAndNeverEndTheProcess) {
  Event stop(Event::Mode::kManualReset);
  SetStopEventOnSignals(stop);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(WaitForAny({&stop.waitable()}, 30000), 0);
  stop.Reset();
  // Repeated signals are harmless and keep working.
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_EQ(WaitForAny({&stop.waitable()}, 30000), 0);
  stop.Reset();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(WaitForAny({&stop.waitable()}, 30000), 0);
}

// A hang-up (the starting terminal closed) used to end the process with its log queue unwritten.
TEST(SignalsTest, HangUpIsIgnored) {
  Event stop(Event::Mode::kManualReset);
  SetStopEventOnSignals(stop);
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  // Still alive, and the hang-up set nothing: the next stop signal is the one seen.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(WaitForAny({&stop.waitable()}, 30000), 0);
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGHUP, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace quillet::platform
