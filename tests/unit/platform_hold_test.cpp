// quillet-hold, run as a real process against this process's waits on the same mutex.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>
#include <vector>

#include "platform/host_mutex.h"

namespace quillet::platform {
namespace {

constexpr int32_t kBound = 30000;  // waits that must end; a hang fails instead of blocking

// Combining this process's id with a counter keeps names distinct between test processes running
// side by side and between successive tests in one process.
std::string UniqueName() {
  static std::atomic<int> counter{0};
  return "quillet-hold-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// quillet-hold with its standard streams connected to pipes of ours.
class Hold {
 public:
  // Builds argv from QUILLET_HOLD_PATH followed by args, then forks. The child copies the pipe
  // ends onto descriptors 0, 1 and 2 and execs, exiting 126 if either step fails. Every pipe end
  // is O_CLOEXEC, so only the dup2 copies survive the exec. The parent closes the child's ends so
  // that its reads see end of file once the child side has closed them.
  explicit Hold(const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    std::vector<std::string> all = {QUILLET_HOLD_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
      if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(126);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  // Kills a child that is still running, so a failed assertion never leaves it behind, and then
  // reaps it. After Wait has run, pid_ is 0 and no signal is sent.
  ~Hold() {
    CloseStdin();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(stdout_);
    close(stderr_);
  }

  // Reads stdout up to and without the next line end (bounded).
  std::string ReadLine() {
    std::string line;
    char c;
    while (ReadByte(stdout_, &c) && c != '\n') line += c;
    return line;
  }
  // Collects bytes until end of file, or until none arrives within kBound milliseconds. It
  // therefore returns once every writer has closed stderr.
  std::string ReadStderr() {
    std::string text;
    char c;
    while (ReadByte(stderr_, &c)) text += c;
    return text;
  }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  void Signal(int signal_number) { ASSERT_EQ(kill(pid_, signal_number), 0); }
  // Exit status in the shell's convention: the exit code, or 128 + signal number.
  int Wait() {
    int status = 0;
    // Retries only when a signal interrupts the wait. For example, a child ended by SIGTERM gives
    // 128 + 15 = 143.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }

 private:
  static bool ReadByte(int fd, char* c) {
    pollfd p{fd, POLLIN, 0};
    // Returns false on a timeout, a poll error, end of file or a read error. Each byte costs one
    // poll and one read.
    return poll(&p, 1, kBound) == 1 && read(fd, c, 1) == 1;
  }
  pid_t pid_ = 0;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
};

class QuilletHoldTest : public testing::Test {
 protected:
  // Removes the named shared object even when a killed holder never released it.
  void TearDown() override { shm_unlink(("/" + name_).c_str()); }
  // Holds the mutex until we close its stdin: prints "ready" once the mutex is taken.
  std::vector<std::string> HoldUntilStdinCloses() {
    // The shell prints ready, then blocks in read until the stdin handed down to it reaches end of
    // file, which happens when CloseStdin or the destructor closes our end.
    return {name_, "--", "sh", "-c", "echo ready; read x; exit 0"};
  }
  std::string name_ = UniqueName();
};

TEST_F(QuilletHoldTest, BadArgumentsGiveUsageAndExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {name_}, {name_, "--"}, {name_, "true"}, {name_, "-", "true"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    Hold hold(args);
    EXPECT_NE(hold.ReadStderr().find("usage: quillet-hold NAME -- COMMAND"), std::string::npos);
    EXPECT_EQ(hold.Wait(), 2);
  }
}

TEST_F(QuilletHoldTest, CommandExitStatusPassesThrough) {
  struct Row {
    const char* script;
    int status;
  };
  // As in the shell, a command ended by a signal maps to 128 + signal, and a command that cannot
  // be run maps to 127.
  for (const Row row : {Row{"exit 0", 0}, Row{"exit 7", 7}, Row{"kill -TERM $$", 143},
                        Row{"exec /nonexistent/command", 127}}) {
    SCOPED_TRACE(row.script);
    Hold hold({name_, "--", "sh", "-c", row.script});
    EXPECT_EQ(hold.Wait(), row.status);
  }
  Hold missing({name_, "--", "/nonexistent/command"});
  EXPECT_NE(missing.ReadStderr().find("/nonexistent/command"), std::string::npos);
  EXPECT_EQ(missing.Wait(), 127);
}

TEST_F(QuilletHoldTest, UnusableNameFailsWithExitOne) {
  Hold hold({"bad/name", "--", "true"});
  EXPECT_NE(hold.ReadStderr().find(kFailedToCreateMutex), std::string::npos);
  EXPECT_EQ(hold.Wait(), 1);
}

TEST_F(QuilletHoldTest, MutexIsHeldWhileTheCommandRunsAndFreedAfter) {
  Hold hold(HoldUntilStdinCloses());
  ASSERT_EQ(hold.ReadLine(), "ready");
  HostMutex mutex(name_);
  // A zero timeout reports kWaitTimeout at once while another process holds the mutex.
  EXPECT_EQ(WaitForAny({&mutex.waitable()}, 0), kWaitTimeout);
  hold.CloseStdin();
  EXPECT_EQ(hold.Wait(), 0);
  EXPECT_EQ(WaitForAny({&mutex.waitable()}, kBound), 0);
}

TEST_F(QuilletHoldTest, TermIsForwardedToTheCommandAndTheMutexReleased) {
  Hold hold(HoldUntilStdinCloses());
  ASSERT_EQ(hold.ReadLine(), "ready");
  hold.Signal(SIGTERM);
  EXPECT_EQ(hold.Wait(), 128 + SIGTERM);
  HostMutex mutex(name_);
  EXPECT_EQ(WaitForAny({&mutex.waitable()}, kBound), 0) << "released, not abandoned";
}

TEST_F(QuilletHoldTest, KilledHolderLeavesTheMutexAbandoned) {
  Hold hold(HoldUntilStdinCloses());
  ASSERT_EQ(hold.ReadLine(), "ready");
  HostMutex mutex(name_);
  Event stop(Event::Mode::kManualReset);
  hold.Signal(SIGKILL);
  EXPECT_EQ(hold.Wait(), 128 + SIGKILL);
  // kWaitAbandoned + 1 means that index 1, the mutex rather than stop, ended the wait, and that
  // its holder died without releasing it. The next wait on it reports plain 1.
  EXPECT_EQ(WaitForAny({&stop.waitable(), &mutex.waitable()}, kBound), kWaitAbandoned + 1);
  EXPECT_EQ(WaitForAny({&stop.waitable(), &mutex.waitable()}, 0), 1);
}

TEST_F(QuilletHoldTest, NextHolderReportsAnAbandonedMutexAndGoesOn) {
  {
    Hold first(HoldUntilStdinCloses());
    ASSERT_EQ(first.ReadLine(), "ready");
    first.Signal(SIGKILL);
    // Reaps quillet-hold only. The shell it started may still be blocked in read until our end of
    // its stdin is closed.
    first.Wait();
  }  // closing its stdin ends the orphaned command
  Hold second({name_, "--", "true"});
  // The second holder reports the abandoned mutex on stderr, still runs its command, and exits
  // with that command's status.
  EXPECT_NE(second.ReadStderr().find("abandoned"), std::string::npos);
  EXPECT_EQ(second.Wait(), 0);
}

}  // namespace
}  // namespace quillet::platform
