/*
 * Checks that UniqueFd closes the descriptor it owns exactly once: on destruction, Reset, move
 * assignment and Close. It must not close after Release or when empty. Descriptors come from pipes
 * and are probed with fcntl, so a closed descriptor shows up as F_GETFD failing.
 */
#include "common/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quillet {
namespace {

// fcntl with F_GETFD returns -1 on a descriptor that is not open, and changes nothing.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A fresh descriptor of our own (a read end of a pipe, whose write end is closed at once).
int OpenDescriptor() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[1]);
  return ends[0];
}

TEST(UniqueFdTest, ClosesWhenDestroyed) {
  const int fd = OpenDescriptor();
  {
    UniqueFd owner(fd);
    EXPECT_TRUE(owner.valid());
    EXPECT_EQ(owner.get(), fd);
    EXPECT_TRUE(IsOpen(fd));
  }
  EXPECT_FALSE(IsOpen(fd));
}

TEST(UniqueFdTest, EmptyOwnerClosesNothing) {
  UniqueFd empty;
  EXPECT_FALSE(empty.valid());
  // Close on an empty owner returns 0, the same as a successful close.
  EXPECT_EQ(empty.Close(), 0);
  UniqueFd failed_open(-1);  // what open() gives on failure
  EXPECT_FALSE(failed_open.valid());
}

TEST(UniqueFdTest, ReleaseGivesOwnershipAway) {
  const int fd = OpenDescriptor();
  {
    UniqueFd owner(fd);
    EXPECT_EQ(owner.Release(), fd);
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_TRUE(IsOpen(fd));
  ::close(fd);
}

TEST(UniqueFdTest, ResetAndMoveCloseExactlyTheOldDescriptor) {
  const int first = OpenDescriptor();
  const int second = OpenDescriptor();
  UniqueFd owner(first);
  owner.Reset(second);
  EXPECT_FALSE(IsOpen(first));
  EXPECT_TRUE(IsOpen(second));

  UniqueFd moved(std::move(owner));
  EXPECT_FALSE(owner.valid());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(moved.get(), second);

  const int third = OpenDescriptor();
  UniqueFd other(third);
  // Move assignment closes the target's own descriptor before it takes over, and leaves second
  // open.
  other = std::move(moved);
  EXPECT_FALSE(IsOpen(third));
  EXPECT_EQ(other.get(), second);
  EXPECT_TRUE(IsOpen(second));

  EXPECT_EQ(other.Close(), 0);
  EXPECT_FALSE(IsOpen(second));
  EXPECT_FALSE(other.valid());
}

}  // namespace
}  // namespace quillet
