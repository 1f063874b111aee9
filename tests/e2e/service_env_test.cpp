// The service's environment: QUILLET_LOG_DIR (where the log files and their archive folder
// go) and QUILLET_BIND (which addresses are served), including the values that must end the
// start with a message.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback.h"

namespace quillet::e2e {
namespace {

namespace fs = std::filesystem;

// The env program starts the service with the given assignments added to the environment it passes
// on, so this test process's own environment is left as it is.
constexpr char kEnv[] = "/usr/bin/env";
// The log line's prefix: the port number follows it, which is how a test finds the port the
// service chose when it was given "0".
constexpr char kListening[] = "listening on port ";

tools::RequestSpec StatusPage() { return tools::RequestSpec{}; }

// Waits until `port` accepts a connection on loopback, while `process` runs; bounded.
bool WaitConnectable(ChildProcess& process, uint16_t port) {
  // Each try may itself take up to kStartTimeoutMs, so the whole wait can run past this deadline
  // by at most one try.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    try {
      // The connection is only made to prove that connect succeeds; it is closed again as it goes
      // out of scope.
      tools::ClientConnection connection(kLoopback, port, kStartTimeoutMs);
      return true;
    } catch (const std::exception&) {
    }
    // Between tries: wake early when the process ends.
    pollfd fd{process.pidfd(), POLLIN, 0};
    // A pidfd becomes readable when its process exits, so a service that died stops the wait at
    // once instead of after the deadline; otherwise the next try comes 50 ms later.
    if (poll(&fd, 1, 50) > 0) return false;
  }
  return false;
}

// The day file's content in `folder`, or "" while there is none.
std::string DayFileContent(const fs::path& folder) {
  // With the error_code overload, a folder that does not exist yet iterates as empty instead of
  // throwing, which gives "" while the service has not made it.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    // The first entry that is a day file with this prefix is taken.
    if (IsDayFileName(entry.path().filename().string(), "quillet_0_")) {
      return ReadFile(entry.path());
    }
  }
  return "";
}

TEST(LogDirTest, LogsGoToTheGivenFolderWhichIsCreated) {
  TempDir dir;
  fs::create_directories(dir.path() / "bin");
  const fs::path exe = dir.path() / "bin" / "quillet";
  // The service runs from a folder of its own, so that the check at the end can see whether
  // anything was written beside the executable.
  fs::copy_file(QUILLET_BIN, exe);
  const fs::path logs = dir.path() / "var" / "log" / "quillet";  // missing: made at start

  // Port "0" leaves the choice to the service; the port is read back from the log line.
  ChildProcess quillet(kEnv, {"QUILLET_LOG_DIR=" + logs.string(), exe.string(), "0"}, dir.path(),
                       "quillet");
  // Each FolderWatch watches a single folder that must already exist, so the test waits one level
  // at a time: var, then log, then quillet.
  FolderWatch top(dir.path());
  ASSERT_TRUE(
      top.WaitFor([&] { return fs::exists(dir.path() / "var"); }, kStartTimeoutMs, quillet.pidfd()))
      << quillet.Stderr();
  FolderWatch var(dir.path() / "var");
  ASSERT_TRUE(var.WaitFor([&] { return fs::exists(dir.path() / "var" / "log"); }, kStartTimeoutMs,
                          quillet.pidfd()));
  FolderWatch log(dir.path() / "var" / "log");
  ASSERT_TRUE(log.WaitFor([&] { return fs::exists(logs); }, kStartTimeoutMs, quillet.pidfd()));
  FolderWatch files(logs);
  ASSERT_TRUE(
      files.WaitFor([&] { return DayFileContent(logs).find(kListening) != std::string::npos; },
                    kStartTimeoutMs, quillet.pidfd()))
      << quillet.Stderr();
  const std::string content = DayFileContent(logs);
  // The port starts just after the prefix; stoi stops at the first non-digit, so "listening on
  // port 40123\n" gives 40123.
  const size_t at = content.find(kListening) + std::strlen(kListening);
  const auto port = static_cast<uint16_t>(std::stoi(content.substr(at)));

  EXPECT_EQ(tools::Exchange(kLoopback, port, StatusPage(), kRequestTimeoutMs).status, 200);
  quillet.Signal(SIGTERM);
  EXPECT_EQ(quillet.WaitExit(kExitTimeoutMs), 0);
  // A folder that can be made draws no message on stderr.
  EXPECT_EQ(quillet.Stderr(), "");
  // A served request is logged with its peer address, so the log really went to the given folder.
  EXPECT_NE(DayFileContent(logs).find("[127.0.0.1:"), std::string::npos);
  // Nothing beside the executable.
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(dir.path() / "bin")) {
    beside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"quillet"});
}

TEST(LogDirTest, AFolderThatCannotBeMadeIsReportedAndTheServiceServes) {
  TempDir dir;
  // A fixed port, because the log that would tell a chosen port cannot be written.
  const uint16_t port = testing::FreeLoopbackPort();
  // Nothing can be created under /proc, not even by root.
  ChildProcess quillet(
      kEnv, {"QUILLET_LOG_DIR=/proc/quillet-no-such/logs", QUILLET_BIN, std::to_string(port)},
      dir.path(), "quillet");
  ASSERT_TRUE(WaitConnectable(quillet, port)) << quillet.Stderr();
  EXPECT_EQ(tools::Exchange(kLoopback, port, StatusPage(), kRequestTimeoutMs).status, 200);
  // The live status tells an operator once the writer has tried (bounded wait).
  tools::RequestSpec live_status;
  live_status.target = "/status.json";
  std::string status;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  // Asks again until write_failed shows or the deadline passes; poll with no descriptors only
  // sleeps 20 ms and returns 0, which keeps the loop going.
  do {
    status = tools::Exchange(kLoopback, port, live_status, kRequestTimeoutMs).body;
  } while (status.find("\"write_failed\": true") == std::string::npos &&
           std::chrono::steady_clock::now() < end && poll(nullptr, 0, 20) == 0);
  EXPECT_NE(status.find("\"write_failed\": true"), std::string::npos) << status;
  EXPECT_NE(status.find("\"error_text\": \"Cannot create file \\\"/proc/quillet-no-such/logs/"),
            std::string::npos)
      << status;
  quillet.Signal(SIGTERM);
  EXPECT_EQ(quillet.WaitExit(kExitTimeoutMs), 0);
  EXPECT_NE(quillet.Stderr().find(
                "quillet: QUILLET_LOG_DIR '/proc/quillet-no-such/logs' cannot be created"),
            std::string::npos)
      << quillet.Stderr();
}

TEST(ServiceEnvironmentTest, BadValuesEndTheStart) {
  TempDir dir;
  const fs::path file = dir.path() / "a-file";
  WriteFile(file, "x");
  struct Case {
    const char* name;
    std::string assignment;
    std::string error;
  };
  // Each case must end the start with exit code 1 and exactly its message, plus a newline, on
  // stderr.
  const Case cases[] = {
      {"log folder is a file", "QUILLET_LOG_DIR=" + file.string(),
       "quillet: QUILLET_LOG_DIR '" + file.string() + "' is not a folder"},
      {"address not of this machine", "QUILLET_BIND=127.0.0.1,192.0.2.1",
       "quillet: QUILLET_BIND: '192.0.2.1' is not an address of this machine"},
      {"not an address", "QUILLET_BIND=localhost",
       "quillet: QUILLET_BIND: 'localhost' is not a numeric IP address"},
      {"separators only", "QUILLET_BIND= , ", "quillet: QUILLET_BIND: no address given"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The log folder is the test's own, so that a run that starts leaves nothing behind.
    ChildProcess quillet(
        kEnv, {"QUILLET_LOG_DIR=" + dir.path().string(), row.assignment, QUILLET_BIN, "0"},
        dir.path(), "quillet");
    EXPECT_EQ(quillet.WaitExit(kExitTimeoutMs), 1);
    EXPECT_EQ(quillet.Stderr(), row.error + "\n");
  }
}

// QUILLET_BIND reaches the service through the environment this test process passes on.
class BindTest : public ::testing::Test {
 protected:
  // setenv changes this process's environment, which every later child inherits, so it is undone
  // after each test.
  void TearDown() override { unsetenv("QUILLET_BIND"); }
};

TEST_F(BindTest, ServesOnlyTheGivenAddresses) {
  struct Case {
    const char* name;
    const char* value;
    bool v4;
    bool v6;
  };
  const Case cases[] = {
      {"IPv4 loopback only", "127.0.0.1", true, false},
      {"IPv6 loopback in brackets only", "[::1]", false, true},
      {"both, one port", "127.0.0.1, ::1", true, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The third argument 1 overwrites the value left by the previous row.
    ASSERT_EQ(setenv("QUILLET_BIND", row.value, 1), 0);
    QuilletRun run;
    ASSERT_NE(run.StartListening(), 0);
    // Each loopback host is paired with whether this row's value should serve it.
    for (const auto& [host, served] :
         {std::pair{kLoopback, row.v4}, std::pair{kLoopback6, row.v6}}) {
      SCOPED_TRACE(host);
      if (served) {
        EXPECT_EQ(run.Request(StatusPage(), host).status, 200);
      } else {
        // A host that is not served refuses the connection, which Request reports by throwing.
        EXPECT_THROW(run.Request(StatusPage(), host), std::runtime_error);
      }
    }
    EXPECT_EQ(run.Stop(), 0);
  }
}

}  // namespace
}  // namespace quillet::e2e
