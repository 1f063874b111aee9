// Its own binary: the test sends SIGTERM and SIGINT to the whole process.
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

}  // namespace
}  // namespace quillet::platform
