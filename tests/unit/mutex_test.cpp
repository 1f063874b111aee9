#include "common/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quillet {
namespace {

struct Shared {
  Mutex mutex;
  CondVar changed;
  int value GUARDED_BY(mutex) = 0;
};

TEST(MutexTest, WaiterSeesTheChangeItWasWokenFor) {
  Shared shared;
  std::thread setter([&shared] {
    MutexLock lock(shared.mutex);
    shared.value = 1;
    shared.changed.NotifyAll();
  });
  {
    MutexLock lock(shared.mutex);
    while (shared.value == 0) shared.changed.Wait(shared.mutex);
    EXPECT_EQ(shared.value, 1);
  }
  setter.join();
}

// A wait whose deadline has passed returns false and leaves the caller holding the mutex: the
// other thread cannot change the value until the caller lets go.
TEST(MutexTest, PassedDeadlineKeepsTheMutexHeld) {
  Shared shared;
  MutexLock lock(shared.mutex);
  EXPECT_FALSE(shared.changed.WaitUntil(shared.mutex, std::chrono::steady_clock::now() -
                                                          std::chrono::seconds(1)));
  std::thread writer([&shared] {
    MutexLock inner(shared.mutex);
    shared.value = 2;
  });
  shared.value = 1;  // still ours: the writer is blocked until Unlock below
  EXPECT_EQ(shared.value, 1);
  lock.Unlock();
  writer.join();
  MutexLock again(shared.mutex);
  EXPECT_EQ(shared.value, 2);
}

}  // namespace
}  // namespace quillet
