// The quillet executable's command line, the ways a run ends, and its log file.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "tests/e2e/e2e_support.h"

namespace quillet::e2e {
namespace {

// Banners are compared as whole log texts, so the runs of = signs and the spaces must match the
// program's output exactly.
constexpr char kStartBanner[] =
    "========================Start Quillet driver Version " QUILLET_VERSION
    " ===============================";
constexpr char kDoneBanner[] =
    "========================Done Quillet driver Version " QUILLET_VERSION
    " ===============================";
// Error texts the executable writes to stderr; the tests look for each one as a substring.
constexpr char kRangeCheckError[] = "Range check error";
constexpr char kBindError[] = "Could not bind socket. Address and port are already in use.";
constexpr char kFailedToCreateMutex[] = "Failed to create mutex";
// The port used when the port argument is not a number.
constexpr uint16_t kDefaultPort = 1220;
// The holder's shell prints this once it is running under quillet-hold, which tells the test that
// the mutex is held.
constexpr char kHeld[] = "held";

// A name for the host mutex that no other test uses; its shared-memory object is removed
// with this object.
class UniqueMutexName {
 public:
  // The process id plus a per-process counter keeps names apart across test processes running side
  // by side and across objects within one process.
  UniqueMutexName() {
    static int count = 0;
    name_ = "quillet-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++count);
  }
  // The executable is given the bare name, and removal adds the leading slash; a failed unlink is
  // ignored, which covers runs where no object was ever created.
  ~UniqueMutexName() { shm_unlink(("/" + name_).c_str()); }
  const std::string& str() const { return name_; }

 private:
  std::string name_;
};

// A listening socket bound to the wildcard address of `family` on `port` (0: any).
class Listener {
 public:
  // On any failure the descriptor is closed and ok() turns false; port() is meaningful only when
  // ok() holds.
  Listener(int family, uint16_t port) {
    fd_.Reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) return;
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET6) {
      const int only = 1;
      // IPV6_V6ONLY keeps the IPv6 listener from also claiming the IPv4 port, so an IPv4 and an
      // IPv6 listener can hold the same port number.
      setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_any;
      v6->sin6_port = htons(port);
      size = sizeof(*v6);
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_ANY);
      v4->sin_port = htons(port);
      size = sizeof(*v4);
    }
    // getsockname reads back the port the kernel chose when port is 0; size goes in as the buffer
    // bound and comes back as the length written.
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(fd_.get(), 4) != 0 ||
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      fd_.Close();
      return;
    }
    // The port is read from the family's own address layout and converted from network byte order.
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  bool ok() const { return fd_.valid(); }
  uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// Today's local date as YYYY-MM-DD, ten characters plus the terminator within 16; it is compared
// against the day log file's name.
std::string LocalDate() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[16];
  std::strftime(text, sizeof(text), "%Y-%m-%d", &parts);
  return text;
}

TEST(CommandLineTest, HelpAndVersionPrintTextAndExitZero) {
  struct Case {
    const char* argument;
    const char* expected;
  };
  // The help text must name the usage line and --version must print the build's version; neither
  // may write to stderr.
  const Case cases[] = {{"--help", "usage: quillet"}, {"--version", QUILLET_VERSION}};
  TempDir dir;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.argument);
    ChildProcess process(QUILLET_BIN, {row.argument}, dir.path(), "cli");
    EXPECT_EQ(process.WaitExit(kExitTimeoutMs), 0);
    EXPECT_NE(process.Stdout().find(row.expected), std::string::npos) << process.Stdout();
    EXPECT_EQ(process.Stderr(), "");
  }
}

TEST(CommandLineTest, PortOutsideTheRangeIsLoggedAndFails) {
  struct Case {
    const char* port;
    const char* file_prefix;  // the log file's name before its date
  };
  // A negative number does not name the file: the log is named after the executable alone.
  const Case cases[] = {{"70000", "quillet_70000_"}, {"-1", "quillet_"}};
  // 70000 exceeds the 16-bit port range: the program logs the banner and the port line, then the
  // closing banner, and exits 1 before any start line.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.port);
    QuilletRun run;
    run.Start({row.port});
    EXPECT_EQ(run.process().WaitExit(kExitTimeoutMs), 1);
    EXPECT_NE(run.process().Stderr().find(kRangeCheckError), std::string::npos)
        << run.process().Stderr();

    const std::vector<std::filesystem::path> files = run.LogFiles();
    ASSERT_EQ(files.size(), 1u);
    // 70000 yields the prefix quillet_70000_, while -1 yields plain quillet_.
    EXPECT_TRUE(IsDayFileName(files[0].filename().string(), row.file_prefix)) << files[0];
    const std::vector<std::string> texts = Texts(run.Lines());
    const int banner = FindText(texts, kStartBanner);
    const int port_line = FindText(texts, std::string("port = ") + row.port, banner);
    const int done = FindText(texts, kDoneBanner, port_line);
    EXPECT_GE(banner, 0);
    EXPECT_GT(port_line, banner);
    EXPECT_GT(done, port_line);
    EXPECT_EQ(FindText(texts, "start"), -1) << "the run never began";
  }
}

TEST(CommandLineTest, NonNumericPortMeans1220AndEmptyMutexNameMeansNone) {
  {
    // The probe's scope closes its socket before quillet starts; another program can still take
    // the port in between, which is handled below.
    Listener probe(AF_INET, kDefaultPort);
    if (!probe.ok()) GTEST_SKIP() << "port 1220 is in use on this machine";
  }
  QuilletRun run;
  // "abc" is given as the port and an empty string as the mutex name.
  run.Start({"abc", ""});
  // No listening line plus the bind error on stderr means another program took 1220 after the
  // probe, so the test skips instead of failing.
  if (!run.WaitForLog("listening on port ") &&
      run.process().Stderr().find(kBindError) != std::string::npos) {
    GTEST_SKIP() << "port 1220 was taken meanwhile";
  }
  const std::vector<std::string> texts = Texts(run.Lines());
  EXPECT_GE(FindText(texts, "port = 1220"), 0);
  EXPECT_GE(FindText(texts, "listening on port 1220"), 0);
  ASSERT_EQ(run.LogFiles().size(), 1u);
  EXPECT_TRUE(run.LogFiles()[0].filename().string().starts_with("quillet_1220_"));

  // Without a mutex only a stop signal ends the run.
  EXPECT_TRUE(run.process().Running());
  EXPECT_EQ(run.Stop(), 0);
  // RunForDone = 0 is what a stop signal leaves, as the SIGTERM test also checks.
  EXPECT_GE(FindText(Texts(run.Lines()), "RunForDone = 0"), 0);
}

TEST(CommandLineTest, BusyPortFailsAfterStartWithoutClosingBanner) {
  // Port 0 lets the kernel pick a free port, and the IPv6 listener then claims the same number
  // where it can.
  Listener v4(AF_INET, 0);
  ASSERT_TRUE(v4.ok());
  Listener v6(AF_INET6, v4.port());  // where IPv6 exists; either family alone makes it busy

  QuilletRun run;
  run.Start({std::to_string(v4.port())});
  EXPECT_EQ(run.process().WaitExit(kExitTimeoutMs), 1);
  EXPECT_NE(run.process().Stderr().find(kBindError), std::string::npos) << run.process().Stderr();
  const std::vector<std::string> texts = Texts(run.Lines());
  EXPECT_GE(FindText(texts, "port = " + std::to_string(v4.port())), 0);
  // std::find compares whole texts, which tells "start" from "started": the run began but never
  // finished starting, and no closing banner follows.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "start"), texts.end());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "started"), texts.end());
  EXPECT_EQ(FindText(texts, kDoneBanner), -1);
}

TEST(CommandLineTest, UnusableMutexNameFails) {
  QuilletRun run;
  // A slash inside the mutex name makes mutex creation fail.
  run.Start({"0", "a/b"});
  EXPECT_EQ(run.process().WaitExit(kExitTimeoutMs), 1);
  EXPECT_NE(run.process().Stderr().find(kFailedToCreateMutex), std::string::npos)
      << run.process().Stderr();
  const std::vector<std::string> texts = Texts(run.Lines());
  // The closing banner follows the port line and no start line appears, so the failure comes
  // before the run begins.
  EXPECT_GT(FindText(texts, kDoneBanner), FindText(texts, "port = 0"));
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "start"), texts.end());
}

// ---- how a run ends ----

TEST(RunEndTest, MutexNobodyHoldsEndsTheRunAtOnce) {
  UniqueMutexName name;
  QuilletRun run;
  run.Start({"0", name.str()});
  // With nobody holding the mutex the run ends on its own with status 0.
  EXPECT_EQ(run.process().WaitExit(kExitTimeoutMs), 0) << run.process().Stderr();
  const std::vector<std::string> texts = Texts(run.Lines());
  const int start = FindText(texts, "start");
  // Searching from start + 1 keeps this search past the start line's own index.
  const int started = FindText(texts, "started", start + 1);
  const int done = FindText(texts, "RunForDone = 1", started);
  EXPECT_GE(start, 0);
  EXPECT_GT(started, start);
  EXPECT_GT(done, started);
  EXPECT_EQ(FindText(texts, kDoneBanner), -1) << "a normal end writes no closing banner";
}

// The host holds the mutex through quillet-hold while `sh` waits for its stdin to close.
class HeldMutexTest : public ::testing::Test {
 protected:
  // Order matters: the holder must own the mutex, shown by its echoed marker, before quillet
  // starts; otherwise quillet finds the mutex free and ends at once, as in the previous test.
  void StartHolderAndServer() {
    holder_ = std::make_unique<ChildProcess>(
        QUILLET_HOLD_BIN,
        std::vector<std::string>{name_.str(), "--", "sh", "-c",
                                 std::string("echo ") + kHeld + "; read x; exit 0"},
        run_.folder(), "hold");
    ASSERT_TRUE(
        run_.watch().WaitFor([&] { return holder_->Stdout().find(kHeld) != std::string::npos; },
                             kStartTimeoutMs, holder_->pidfd()))
        << holder_->Stderr();
    run_.Start({"0", name_.str()});
    ASSERT_NE(run_.WaitListening(), 0);
    EXPECT_TRUE(run_.process().Running());
    // While the mutex is held the run keeps going and no RunForDone line is written yet.
    EXPECT_EQ(run_.CountLines("RunForDone"), 0);
  }

  UniqueMutexName name_;
  QuilletRun run_;
  std::unique_ptr<ChildProcess> holder_;
};

TEST_F(HeldMutexTest, HostReleasingTheMutexEndsTheRun) {
  StartHolderAndServer();
  holder_->CloseStdin();  // sh ends, quillet-hold releases
  EXPECT_EQ(holder_->WaitExit(kExitTimeoutMs), 0);
  EXPECT_EQ(run_.process().WaitExit(kExitTimeoutMs), 0);
  const std::vector<std::string> texts = Texts(run_.Lines());
  EXPECT_GE(FindText(texts, "RunForDone = 1"), 0);
  // A normal release must not produce the 129 line that an abandoned mutex gives in the next test.
  EXPECT_EQ(FindText(texts, "RunForDone = 129"), -1);
}

TEST_F(HeldMutexTest, HostDyingWithTheMutexEndsTheRunAfterAPause) {
  StartHolderAndServer();
  holder_->Signal(SIGKILL);  // abandons the mutex; its sh child ends when stdin closes
  // A child killed by a signal reports 128 plus the signal number.
  EXPECT_EQ(holder_->WaitExit(kExitTimeoutMs), 128 + SIGKILL);
  EXPECT_EQ(run_.process().WaitExit(kExitTimeoutMs), 0);
  // Closing stdin only now lets the orphaned sh exit once the checks above are done.
  holder_->CloseStdin();

  const std::vector<LogLine> lines = run_.Lines();
  const std::vector<std::string> texts = Texts(lines);
  const int abandoned = FindText(texts, "RunForDone = 129");
  // "RunForDone = 129" also contains "RunForDone = 1", so the search starts past the abandoned
  // line, and the exact comparison below rules out any other longer match.
  const int owned = FindText(texts, "RunForDone = 1", abandoned + 1);
  ASSERT_GE(abandoned, 0);
  ASSERT_GT(owned, abandoned);
  EXPECT_EQ(texts[owned], "RunForDone = 1");
  // The pause between the two waits is a second.
  EXPECT_GE(StampMs(lines[owned].stamp) - StampMs(lines[abandoned].stamp), 990);
}

TEST(RunEndTest, SigtermEndsTheRunAndEveryLineIsWritten) {
  QuilletRun run;
  ASSERT_NE(run.StartListening(), 0);
  EXPECT_EQ(run.Stop(), 0);
  const std::vector<LogLine> lines = run.Lines();
  ASSERT_FALSE(lines.empty());
  // The stop's own line comes last with the SER mark, so every line logged up to the stop reaches
  // the file.
  EXPECT_EQ(lines.back().text, "RunForDone = 0");
  EXPECT_EQ(lines.back().mark, "SER");
}

// ---- the log file ----

TEST(LogFileTest, DayFileHasNameModeMarkHeaderAndWellFormedLines) {
  // Dates from before and after the run are both accepted, so a run that crosses midnight still
  // passes.
  const std::string date_before = LocalDate();
  QuilletRun run;
  ASSERT_NE(run.StartListening(), 0);
  EXPECT_EQ(run.Stop(), 0);
  const std::string date_after = LocalDate();

  const std::vector<std::filesystem::path> files = run.LogFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name == "quillet_0_" + date_before + ".log" ||
              name == "quillet_0_" + date_after + ".log")
      << name;
  struct stat info {};
  ASSERT_EQ(stat(files[0].c_str(), &info), 0);
  // Only permission bits are compared: owner read and write, group read, nothing for others.
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  const std::string content = ReadFile(files[0]);
  // The file opens with three fixed bytes and a CRLF, then an enter rule of 12 plus signs before
  // the title and 38 after it, then a blank line.
  const std::string enter = "\xEF\xBB\xBF\r\n" + std::string(12, '+') +
                            " copy of init block enter { " + std::string(38, '+') + "\r\n\r\n";
  const std::string leave = "\r\n" + std::string(12, '-') + " copy of init block leave } " +
                            std::string(38, '-') + "\r\n\r\n";
  ASSERT_TRUE(content.starts_with(enter)) << content.substr(0, 200);
  const size_t leave_at = content.find(leave);
  ASSERT_NE(leave_at, std::string::npos);

  // The copy holds the init lines (the banner first) as the file's creation found them, and
  // they stand again as the first ordinary lines.
  const std::string copy = content.substr(enter.size(), leave_at - enter.size());
  const std::vector<LogLine> copied = ParseLogLines(copy);
  // The copy holds one or two lines because the file may be created before or after the port line
  // is logged; the banner is always first.
  ASSERT_GE(copied.size(), 1u);
  ASSERT_LE(copied.size(), 2u);
  EXPECT_EQ(copied[0].mark, "ALW");
  EXPECT_EQ(copied[0].text, kStartBanner);
  if (copied.size() == 2) {
    EXPECT_EQ(copied[1].text, "port = 0");
  }

  const std::string body = content.substr(leave_at + leave.size());
  EXPECT_TRUE(body.starts_with(copy)) << "the init lines follow the copy unchanged";
  const std::vector<LogLine> lines = run.Lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0].text, kStartBanner);
  EXPECT_EQ(lines[1].text, "port = 0");
  EXPECT_EQ(lines[1].mark, "ALW");
  // Each line after the header must end in CRLF and pass IsWellFormedLogLine; a partial last line
  // fails the ASSERT.
  size_t line_start = 0;
  while (line_start < body.size()) {
    const size_t end = body.find("\r\n", line_start);
    ASSERT_NE(end, std::string::npos) << "the file ends with a whole line";
    const std::string line = body.substr(line_start, end - line_start);
    EXPECT_TRUE(IsWellFormedLogLine(line)) << line;
    // Skips the two CRLF bytes.
    line_start = end + 2;
  }
}

TEST(LogFileTest, SecondRunAppendsToTheDayFileWithoutANewHeader) {
  // One QuilletRun is started twice, so both runs share one folder and, on the same date, one day
  // file.
  QuilletRun run;
  ASSERT_NE(run.StartListening(), 0);
  EXPECT_EQ(run.Stop(), 0);
  ASSERT_NE(run.StartListening(), 0);
  EXPECT_EQ(run.Stop(), 0);

  const std::vector<std::filesystem::path> files = run.LogFiles();
  // Two files mean the date changed between the runs, so the single-file checks cannot apply.
  if (files.size() == 2) GTEST_SKIP() << "the date changed between the two runs";
  ASSERT_EQ(files.size(), 1u);
  const std::string content = ReadFile(files[0]);
  // Starting the searches past the header at the file's start means any match is a second header
  // written by the later run.
  EXPECT_EQ(content.find("\xEF\xBB\xBF", 1), std::string::npos);
  EXPECT_EQ(content.find(" copy of init block enter { ", 40), std::string::npos);
  int banners = 0;
  // Each run logs its own start banner, so exactly two appear.
  for (const LogLine& line : run.Lines()) banners += line.text == kStartBanner ? 1 : 0;
  EXPECT_EQ(banners, 2);
}

}  // namespace
}  // namespace quillet::e2e
