/*
 * Checks ErrnoText against the system's wording for known, zero, negative and unknown errno
 * values, the "what: text" form that ErrnoMessage builds, and that concurrent calls for unknown
 * numbers each get their own text.
 */
#include "common/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace quillet {
namespace {

TEST(ErrnoTextTest, GivesTheSystemText) {
  struct Row {
    int error;
    const char* want;
  };
  // Numbers with no system text, negative ones included, come back as "Unknown error" followed by
  // the number.
  const Row rows[] = {
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {ENOSPC, "No space left on device"},
      {0, "Success"},
      {99999, "Unknown error 99999"},
      {-5, "Unknown error -5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(ErrnoText(row.error), row.want);
  }
}

TEST(ErrnoTextTest, MessageNamesWhatFailed) {
  EXPECT_EQ(ErrnoMessage("open /var/log/x", ENOENT), "open /var/log/x: No such file or directory");
  EXPECT_EQ(ErrnoMessage("", EINTR), ": Interrupted system call");
}

// Unknown numbers are formatted into a buffer: threads must not see each other's text.
TEST(ErrnoTextTest, ThreadsGetTheirOwnText) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      // Each thread uses its own unknown number. If threads shared the text, a thread would see
      // another number's text, and that mismatch is counted in the thread's own slot.
      const int error = 100000 + t;
      const std::string want = "Unknown error " + std::to_string(error);
      for (int i = 0; i < 2000; ++i) {
        if (ErrnoText(error) != want) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace quillet
