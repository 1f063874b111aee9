#include "platform/host_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/waitable.h"

namespace quillet::platform {
namespace {

constexpr int32_t kBound = 30000;  // waits that must end; a hang fails instead of blocking
constexpr int32_t kOne = 1;        // the mutex's position in {stop, mutex}

std::string UniqueName() {
  static std::atomic<int> counter{0};
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return "quillet-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
         info->name();
}

// Reads one byte from `fd` within kBound ms; 0 on end of file or time-out.
char ReadByte(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kBound) != 1) return 0;
  char c = 0;
  return read(fd, &c, 1) == 1 ? c : 0;
}

// Another process that plays the host: it takes the mutex with Lock and keeps it until it
// is told to release it or is killed.
class Holder {
 public:
  explicit Holder(const std::string& name) {
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    pid_ = fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
      // Only the Lock path runs here: no thread, no destructor (_exit).
      char state = 'F';
      try {
        HostMutex mutex(name);
        bool abandoned = false;
        if (mutex.Lock(&abandoned)) state = abandoned ? 'A' : 'L';
        if (write(ready[1], &state, 1) != 1) _exit(3);
        char c;
        if (read(release[0], &c, 1) == 1) mutex.Unlock();
        _exit(0);
      } catch (...) {
        static_cast<void>(write(ready[1], &state, 1));
        _exit(2);
      }
    }
    close(ready[1]);
    close(release[0]);
    ready_ = ready[0];
    release_ = release[1];
  }
  ~Holder() {
    if (pid_ > 0) Kill();
    close(ready_);
    close(release_);
  }
  // 'L' taken, 'A' taken after an abandonment, 'F' failed, 0 no answer in time.
  char WaitTaken() { return ReadByte(ready_); }
  int Release() {
    char c = 'R';
    EXPECT_EQ(write(release_, &c, 1), 1);
    return Reap();
  }
  void Kill() {
    kill(pid_, SIGKILL);
    Reap();
  }

 private:
  int Reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return status;
  }
  pid_t pid_ = 0;
  int ready_ = -1;
  int release_ = -1;
};

class HostMutexTest : public testing::Test {
 protected:
  void TearDown() override { shm_unlink(("/" + name_).c_str()); }
  std::string name_ = UniqueName();
  Event stop_{Event::Mode::kManualReset};
};

TEST(HostMutexNameTest, UnusableNamesAreRefused) {
  const std::string names[] = {"",   "a/b", "/lead", std::string(256, 'n'), std::string("a\0b", 3),
                               ".",  "..",  "line\nbreak", "tab\there", "bell\x07", "\x1f"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size() > 20 ? "long name" : name);
    try {
      HostMutex m(name);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kFailedToCreateMutex);
    }
  }
}

TEST_F(HostMutexTest, ObjectsOfAnotherKindAreRefused) {
  struct Row {
    const char* name;
    off_t size;
    uint32_t words[4];  // magic, version, initialised, mutex size
  };
  const uint32_t magic = 0x4D484C51, size = sizeof(pthread_mutex_t);
  const Row rows[] = {
      {"wrong size", 10, {magic, 1, 1, size}},
      {"larger", 4096, {magic, 1, 1, size}},
      {"foreign magic", 64, {0x12345678, 1, 1, size}},
      {"foreign magic, not initialised", 64, {0x12345678, 0, 0, 0}},
      {"other layout version", 64, {magic, 2, 1, size}},
      {"other mutex size", 64, {magic, 1, 1, size + 8}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = "/" + name_;
    const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, row.size), 0);
    void* p = mmap(nullptr, row.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    const uint32_t words[4] = {row.words[0], row.words[1], row.words[2], row.words[3]};
    std::memcpy(p, words, std::min<size_t>(sizeof words, row.size));
    munmap(p, row.size);
    close(fd);
    EXPECT_THROW(HostMutex m(name_), std::runtime_error);
    shm_unlink(path.c_str());
  }
}

TEST_F(HostMutexTest, CreatedObjectHasTheDocumentedLayoutAndReopens) {
  HostMutex first(name_);
  const int fd = shm_open(("/" + name_).c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  uint32_t words[4] = {};
  ASSERT_EQ(pread(fd, words, sizeof words, 0), static_cast<ssize_t>(sizeof words));
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 64);
  close(fd);
  EXPECT_EQ(words[0], 0x4D484C51u);
  EXPECT_EQ(words[1], 1u);
  EXPECT_EQ(words[2], 1u);
  EXPECT_EQ(words[3], sizeof(pthread_mutex_t));
  HostMutex second(name_);  // opening an existing one neither fails nor takes it
  Holder holder(name_);
  EXPECT_EQ(holder.WaitTaken(), 'L');
}

TEST_F(HostMutexTest, FreeMutexEndsTheWaitAtOnceAndStaysOwned) {
  HostMutex mutex(name_);
  EXPECT_EQ(WaitForAny({&stop_.waitable(), &mutex.waitable()}, kInfinite), kOne);
  EXPECT_EQ(WaitForAny({&stop_.waitable(), &mutex.waitable()}, 0), kOne);
  EXPECT_EQ(WaitForAny({&mutex.waitable(), &stop_.waitable()}, 0), 0);
}

TEST_F(HostMutexTest, ListOrderDecidesBetweenStopAndFreeMutex) {
  HostMutex mutex(name_);
  stop_.Set();
  EXPECT_EQ(WaitForAny({&stop_.waitable(), &mutex.waitable()}, kInfinite), 0);
  stop_.Reset();
  EXPECT_EQ(WaitForAny({&stop_.waitable(), &mutex.waitable()}, kInfinite), kOne);
}

TEST_F(HostMutexTest, HeldMutexTimesOutUntilTheHolderReleasesIt) {
  Holder holder(name_);
  ASSERT_EQ(holder.WaitTaken(), 'L');
  HostMutex mutex(name_);
  EXPECT_EQ(WaitForAny({&stop_.waitable(), &mutex.waitable()}, 0), kWaitTimeout);
  EXPECT_EQ(WaitForAny({&stop_.waitable(), &mutex.waitable()}, 50), kWaitTimeout);
  auto waited = std::async(std::launch::async, [&] {
    return WaitForAny({&stop_.waitable(), &mutex.waitable()}, kBound);
  });
  ASSERT_TRUE(WaitForPendingWaitersForTesting(mutex.waitable(), 1, kBound));
  const int status = holder.Release();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(waited.get(), kOne);
}

TEST_F(HostMutexTest, HolderKilledWhileHoldingGivesAbandonedThenOwned) {
  struct Row {
    const char* name;
    bool wait_before_kill;
  };
  for (const Row row : {Row{"waiter arrives after the death", false},
                        Row{"waiter blocked when the holder dies", true}}) {
    SCOPED_TRACE(row.name);
    const std::string name = UniqueName();
    Holder holder(name);
    ASSERT_EQ(holder.WaitTaken(), 'L');
    HostMutex mutex(name);
    std::future<int32_t> waited;
    if (row.wait_before_kill) {
      waited = std::async(std::launch::async, [&] {
        return WaitForAny({&stop_.waitable(), &mutex.waitable()}, kBound);
      });
      ASSERT_TRUE(WaitForPendingWaitersForTesting(mutex.waitable(), 1, kBound));
    }
    holder.Kill();
    const int32_t first = row.wait_before_kill
                              ? waited.get()
                              : WaitForAny({&stop_.waitable(), &mutex.waitable()}, kBound);
    EXPECT_EQ(first, kWaitAbandoned + kOne);
    EXPECT_EQ(WaitForAny({&stop_.waitable(), &mutex.waitable()}, 0), kOne);
    shm_unlink(("/" + name).c_str());
  }
}

TEST_F(HostMutexTest, StopEndsAWaitOnAHeldMutex) {
  Holder holder(name_);
  ASSERT_EQ(holder.WaitTaken(), 'L');
  HostMutex mutex(name_);
  auto waited = std::async(std::launch::async, [&] {
    return WaitForAny({&stop_.waitable(), &mutex.waitable()}, kBound);
  });
  ASSERT_TRUE(WaitForPendingWaitersForTesting(mutex.waitable(), 1, kBound));
  stop_.Set();
  EXPECT_EQ(waited.get(), 0);
}

TEST_F(HostMutexTest, DestroyedWhileStillTryingLeavesTheMutexFreeForOthers) {
  Holder holder(name_);
  ASSERT_EQ(holder.WaitTaken(), 'L');
  {
    HostMutex mutex(name_);
    EXPECT_EQ(WaitForAny({&mutex.waitable()}, 0), kWaitTimeout);
  }  // its acquirer is still blocked on the held mutex
  EXPECT_EQ(holder.Release(), 0);
  // The left-behind attempt may take it for an instant, but gives it back, not abandoned.
  Holder next(name_);
  EXPECT_EQ(next.WaitTaken(), 'L');
}

TEST_F(HostMutexTest, DestroyedWhileOwningReleasesIt) {
  {
    HostMutex mutex(name_);
    ASSERT_EQ(WaitForAny({&mutex.waitable()}, kBound), 0);
  }
  Holder next(name_);
  EXPECT_EQ(next.WaitTaken(), 'L');
}

// An object as a creator leaves it when it ends part way through setting it up.
void LeaveHalfInitialised(const std::string& name, off_t size, uint32_t magic) {
  const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  if (size > 0) {
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(pwrite(fd, &magic, sizeof magic, 0), static_cast<ssize_t>(sizeof magic));
  }
  close(fd);  // the creator's lock goes with its descriptor
}

TEST_F(HostMutexTest, ObjectWhoseCreatorEndedBeforeItWasReadyIsTakenOver) {
  struct Row {
    const char* name;
    off_t size;
    uint32_t magic;
  };
  const Row rows[] = {
      {"created, not sized", 0, 0},
      {"sized, nothing written", 64, 0},
      {"magic written, initialised not set", 64, 0x4D484C51},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = UniqueName();
    LeaveHalfInitialised(name, row.size, row.magic);
    {
      HostMutex mutex(name);
      Holder holder(name);
      EXPECT_EQ(holder.WaitTaken(), 'L');
      EXPECT_EQ(WaitForAny({&mutex.waitable()}, 0), kWaitTimeout);  // one mutex for both
    }
    const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    uint32_t words[3] = {};
    EXPECT_EQ(pread(fd, words, sizeof words, 0), static_cast<ssize_t>(sizeof words));
    close(fd);
    EXPECT_EQ(words[2], 1u) << "initialised";
    shm_unlink(("/" + name).c_str());
  }
}

TEST_F(HostMutexTest, ObjectBeingSetUpByALiveCreatorIsNotTakenOver) {
  LeaveHalfInitialised(name_, 64, 0);
  // A creator that is still at work holds the object's lock.
  const int creator = shm_open(("/" + name_).c_str(), O_RDWR, 0);
  ASSERT_GE(creator, 0);
  ASSERT_EQ(flock(creator, LOCK_EX), 0);
  try {
    HostMutex mutex(name_);
    ADD_FAILURE() << "an object under set-up was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kFailedToCreateMutex);
  }
  close(creator);
}

TEST_F(HostMutexTest, ProcessesStartingAtTheSameInstantAgreeOnOneMutex) {
  // Twenty processes open the new name at once, then each takes the mutex and enters a
  // section that only one may be in (an exclusive marker file). Had one of them set the mutex
  // up again while another held it, two would meet in the section.
  constexpr int kProcesses = 20;
  const std::string marker = ::testing::TempDir() + "/" + name_ + ".inside";
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      char c;
      static_cast<void>(read(gate[0], &c, 1));  // end of file opens the gate for everybody
      try {
        HostMutex mutex(name_);
        if (!mutex.Lock()) _exit(2);
        const int inside = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (inside < 0) _exit(3);
        usleep(1000);  // stay inside long enough for a second owner to show
        close(inside);
        unlink(marker.c_str());
        mutex.Unlock();
        _exit(0);
      } catch (...) {
        _exit(1);
      }
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  unlink(marker.c_str());
  HostMutex mutex(name_);
  EXPECT_EQ(WaitForAny({&mutex.waitable()}, kBound), 0);
}

TEST_F(HostMutexTest, LockBelongsToTheCallingThread) {
  HostMutex mutex(name_);
#if !defined(__SANITIZE_THREAD__)  // the sanitizer reports the deliberate misuse itself
  EXPECT_THROW(mutex.Unlock(), std::system_error);
#endif
  bool abandoned = true;
  ASSERT_TRUE(mutex.Lock(&abandoned));
  EXPECT_FALSE(abandoned);
  Holder other(name_);
  mutex.Unlock();
  EXPECT_EQ(other.WaitTaken(), 'L');
}

}  // namespace
}  // namespace quillet::platform
