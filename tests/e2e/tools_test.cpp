// quillet-pos and quillet-device against the real service (and against a fake one that
// misbehaves): the shipped examples and their documented replies, the device's scripted
// outcomes, its back-off, reposts and reconnection, the pos tool's repeat mode and exit
// codes, and every tool's --help, --version and bad arguments.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback.h"

namespace quillet::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kJobIdPlaceholder[] = "{PUT-THE-JOB-ID-HERE}";
// AUTHINIT that keeps the local answer and shortens the waits to a second.
constexpr char kInitShortWaits[] =
    "<AUTHINIT><xmlConfig><Parameters><InitTimeout>0</InitTimeout><ConnTimeout>1</ConnTimeout>"
    "<AuthTimeout>1</AuthTimeout></Parameters></xmlConfig></AUTHINIT>";

// Paths are built under QUILLET_SOURCE_DIR, so the tests read the shipped examples from the source
// tree itself. For instance, Example("device/result.xml") gives
// <source>/examples/device/result.xml.
fs::path Example(const std::string& name) {
  return fs::path(QUILLET_SOURCE_DIR) / "examples" / name;
}

// Reads the exact stdout quillet-pos is expected to print, from examples/replies/<name>.reply.
// Comparisons with it are byte for byte, so a trailing newline in the file matters.
std::string DocumentedReply(const std::string& name) {
  return ReadFile(Example("replies") / (name + ".reply"));
}

// Only newline-terminated lines are kept: "a\nb" gives {"a"}, and an empty text gives an empty
// vector. The tools' stdout ends each line with '\n', so nothing is lost there.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The device's job line without its time stamp and id: "COMMAND AMOUNT OUTCOME STATUS".
std::string WithoutTimeAndId(const std::string& line) {
  // Matches a time stamp with milliseconds and then five space-separated fields, the third a
  // braced 36-character upper-case id. Groups 1, 2, 4 and 5 are kept. A line with SALE, 1.00, an
  // id, approve and 200 becomes "SALE 1.00 approve 200".
  static const std::regex kLine(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} (\S+) (\S+) (\{[0-9A-F-]{36}\}) (\S+) (\S+)$)");
  std::smatch match;
  // A line that does not match comes back marked rather than throwing, so the vector comparison
  // fails and prints the raw line.
  if (!std::regex_match(line, match, kLine)) return "malformed: " + line;
  return match[1].str() + " " + match[2].str() + " " + match[4].str() + " " + match[5].str();
}

// The search resumes one character past each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Each test gets its own QuilletRun, listening from SetUp on, and port_ keeps its port as text for
// tool command lines.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A port of 0 means the service did not start listening, and the failed assertion ends the
    // test before any tool runs.
    ASSERT_NE(run_.StartListening(), 0);
    port_ = std::to_string(run_.port());
  }

  struct ToolRun {
    // Tests compare this with plain ints, so an empty value from WaitExit fails any expected exit
    // code.
    std::optional<int> exit_code;
    std::string out;
    std::string err;
  };
  // Runs a tool to its end.
  ToolRun RunTool(const char* program, const std::vector<std::string>& args) {
    // The counter gives each run its own name ("tool-1", "tool-2", ...) inside the run's folder.
    // Stdin is closed at once so a tool never sits waiting for input.
    ChildProcess tool(program, args, run_.folder(), "tool-" + std::to_string(++tools_run_));
    tool.CloseStdin();
    ToolRun result;
    result.exit_code = tool.WaitExit(kRequestTimeoutMs);
    result.out = tool.Stdout();
    result.err = tool.Stderr();
    return result;
  }
  ToolRun Pos(const std::vector<std::string>& args) {
    // --port comes first so every call reaches this test's service; the caller's arguments follow
    // unchanged.
    std::vector<std::string> all{"--port", port_};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(QUILLET_POS_BIN, all);
  }
  void Configure(const char* authinit) {
    // The AUTHINIT goes through the same /TerminalXMLCall path as the pos tool, and its settings
    // stay in force for later requests in this run until another AUTHINIT replaces them.
    ASSERT_EQ(run_.Request(tools::XmlPost("/TerminalXMLCall", authinit)).status, 200);
  }
  // Waits until `process`'s stderr holds `needle`.
  bool WaitForStderr(ChildProcess& process, const std::string& needle) {
    // The predicate rereads the whole stderr on each check, so a needle split across two writes is
    // still found.
    return run_.watch().WaitFor([&] { return process.Stderr().find(needle) != std::string::npos; },
                                kStartTimeoutMs, process.pidfd());
  }

  QuilletRun run_;
  std::string port_;
  int tools_run_ = 0;
};

TEST_F(ToolsTest, ExamplesGetTheirDocumentedReplies) {
  struct Step {
    const char* example;
    const char* reply;  // name of the documented reply
    int exit_code;
  };
  // Answered by the service itself; the sale fails for want of a device (waits shortened).
  for (const Step& step :
       {Step{"authinit-local.xml", "authinit-local", 0}, Step{"authdone.xml", "authdone", 0}}) {
    SCOPED_TRACE(step.example);
    const ToolRun pos = Pos({Example(step.example).string()});
    EXPECT_EQ(pos.exit_code, step.exit_code) << pos.err;
    EXPECT_EQ(pos.out, DocumentedReply(step.reply));
  }
  // With the shortened waits the sale below fails within about a second, since no device is
  // polling.
  Configure(kInitShortWaits);
  {
    const ToolRun pos = Pos({Example("sale.xml").string()});
    // Exit code 3 goes with an error reply from the service, as opposed to a failure to reach it.
    EXPECT_EQ(pos.exit_code, 3);
    EXPECT_EQ(pos.out, DocumentedReply("sale-no-device"));
    EXPECT_NE(pos.err.find("error reply: Timeout for terminal connection"), std::string::npos)
        << pos.err;
  }
  // Resending the shipped example restores its waits, so the device sections below have time to
  // answer.
  ASSERT_EQ(Pos({Example("authinit-local.xml").string()}).exit_code, 0);  // waits as shipped

  // The test plays a hand-written device with the result example.
  {
    // The pos is left waiting for its reply while the test itself polls /getjob and gets the
    // pending sale as a job.
    ChildProcess pos(QUILLET_POS_BIN, {"--port", port_, Example("sale.xml").string()},
                     run_.folder(), "pos-hand");
    tools::RequestSpec poll;
    poll.target = "/getjob";
    const tools::Reply job = run_.Request(poll);
    ASSERT_EQ(job.status, 200);
    // An absent id becomes "", which fails IsJobId instead of throwing further on.
    const std::string id = Between(job.body, "<cmd id=\"", "\"").value_or("");
    ASSERT_TRUE(IsJobId(id)) << job.body;
    std::string result = ReadFile(Example("device/result.xml"));
    // If the example lacked the placeholder, find would return npos and replace would throw
    // std::out_of_range.
    result.replace(result.find(kJobIdPlaceholder), std::strlen(kJobIdPlaceholder), id);
    // An accepted result is answered with 200 and an empty body, and the waiting pos then prints
    // the documented sale reply.
    const tools::Reply stored = run_.Request(tools::XmlPost("/putresult", result));
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(stored.body, "");
    EXPECT_EQ(pos.WaitExit(kRequestTimeoutMs), 0) << pos.Stderr();
    EXPECT_EQ(pos.Stdout(), DocumentedReply("sale"));
  }

  // The simulator with its built-in outcomes.
  {
    // --count 4 matches the four steps below; a clean exit of 0 shows the device stopped after
    // handling those jobs.
    ChildProcess device(QUILLET_DEVICE_BIN, {"--port", port_, "--count", "4"}, run_.folder(),
                        "device");
    for (const Step& step : {Step{"sale.xml", "sale", 0}, Step{"refund.xml", "refund", 0},
                             Step{"sale-declined.xml", "sale-declined", 0},
                             Step{"authinit-forwarded.xml", "authinit-forwarded", 0}}) {
      SCOPED_TRACE(step.example);
      const ToolRun pos = Pos({Example(step.example).string()});
      EXPECT_EQ(pos.exit_code, step.exit_code) << pos.err;
      EXPECT_EQ(pos.out, DocumentedReply(step.reply));
    }
    EXPECT_EQ(device.WaitExit(kRequestTimeoutMs), 0) << device.Stderr();
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(device.Stdout())) {
      lines.push_back(WithoutTimeAndId(line));
    }
    // Each Pos call waits for its reply before the next starts, so the device's lines follow the
    // order of the steps.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "AUTHTRANSACTION 12.50 approve 200", "AUTHTRANSACTION 4.20 approve 200",
                         "AUTHTRANSACTION 13.13 decline 200", "AUTHINIT - approve 200"}));
  }

  // The device's reply element from the example file.
  ChildProcess device(QUILLET_DEVICE_BIN,
                      {"--port", port_, "--once", "--reply", Example("device/approved.xml")},
                      run_.folder(), "device-reply");
  // With --once and --reply, the device answers a single job with the reply element from
  // approved.xml.
  const ToolRun pos = Pos({Example("sale.xml").string()});
  EXPECT_EQ(pos.exit_code, 0) << pos.err;
  EXPECT_EQ(pos.out, DocumentedReply("device-approved"));
  EXPECT_EQ(device.WaitExit(kRequestTimeoutMs), 0) << device.Stderr();
}

TEST_F(ToolsTest, DeviceFollowsTheExampleScript) {
  // A job the device leaves unanswered ends after a second; the device, backing off while it
  // sees that job again, has ample time to poll for the next one.
  Configure(
      "<AUTHINIT><xmlConfig><Parameters><InitTimeout>0</InitTimeout><ConnTimeout>15</ConnTimeout>"
      "<AuthTimeout>1</AuthTimeout></Parameters></xmlConfig></AUTHINIT>");
  // The script picks an outcome for each amount, and --count 5 matches the five steps.
  ChildProcess device(QUILLET_DEVICE_BIN,
                      {"--port", port_, "--count", "5", "--script", Example("device/script.txt")},
                      run_.folder(), "device");
  struct Step {
    const char* amount;
    int exit_code;
    const char* reply_part;
  };
  // The "never" and "drop" outcomes leave the command without a result, so pos exits 3 with the
  // service's error text. "wrong-id" still ends in approval.
  const Step steps[] = {
      {"13.13", 0, "hardErrorCode=\"05\" softErrorCode=\"0\" errorText=\"Declined\""},
      {"77.70", 3, "errorText=\"Unknown authorisation result\""},
      {"88.80", 3, "errorText=\"Unknown authorisation result\""},
      {"99.90", 0, "hardErrorCode=\"0\" softErrorCode=\"0\" errorText=\"\""},
      {"1.00", 0, "hardErrorCode=\"0\" softErrorCode=\"0\" errorText=\"\""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.amount);
    // One command file is rewritten for each step, since each pos run has finished reading it
    // before the next write.
    const fs::path command = run_.folder() / "command.xml";
    WriteFile(command, std::string("<SALE task=\"sale\" amount=\"") + step.amount + "\"/>");
    const ToolRun pos = Pos({command.string()});
    EXPECT_EQ(pos.exit_code, step.exit_code) << pos.err;
    EXPECT_NE(pos.out.find(step.reply_part), std::string::npos) << pos.out;
  }
  EXPECT_EQ(device.WaitExit(kRequestTimeoutMs), 0) << device.Stderr();
  std::vector<std::string> lines;
  for (const std::string& line : SplitLines(device.Stdout()))
    lines.push_back(WithoutTimeAndId(line));
  // The status is "-" where the device posted no result.
  EXPECT_EQ(lines, (std::vector<std::string>{"SALE 13.13 decline 200", "SALE 77.70 never -",
                                             "SALE 88.80 drop -", "SALE 99.90 wrong-id 200",
                                             "SALE 1.00 approve 200"}));
  // The wrong id was posted first and was not the one that ended the command. (Whether the
  // command saw it before the right one replaced it in the slot is a matter of timing.)
  const std::string log = run_.LogContent();
  // The fourth line is the wrong-id job; 38 characters cover the 36-character id plus its two
  // braces.
  const std::string wrong_line = SplitLines(device.Stdout()).at(3);
  const std::string id = wrong_line.substr(wrong_line.find('{'), 38);
  std::string lower = id;
  // The wrong id is looked for as the lower-case form of the job's id, as posted to the service
  // log.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t wrong_posted = log.find(" have result " + lower);
  const size_t right_posted = log.find(" have result " + id);
  ASSERT_NE(wrong_posted, std::string::npos) << log;
  EXPECT_LT(wrong_posted, right_posted) << log;
  // The command was given a result matching its own id exactly once.
  EXPECT_EQ(CountOf(log, " give result " + id + " for " + id), 1) << log;
}

TEST_F(ToolsTest, DeviceOutlivesARestartOfTheService) {
  // The service is stopped first, so the device starts against a closed port and must retry.
  ASSERT_EQ(run_.Stop(), 0);
  ChildProcess device(QUILLET_DEVICE_BIN, {"--port", port_, "--once"}, run_.folder(), "device");
  ASSERT_TRUE(WaitForStderr(device, "Connection refused")) << device.Stderr();

  // The restart reuses the same port, so the device's retries reach the new service without being
  // told anything.
  run_.Start({port_});
  ASSERT_EQ(run_.WaitListening(), std::stoi(port_));
  const ToolRun pos = Pos({Example("sale.xml").string()});
  EXPECT_EQ(pos.exit_code, 0) << pos.err;
  EXPECT_EQ(device.WaitExit(kRequestTimeoutMs), 0) << device.Stderr();
  EXPECT_EQ(WithoutTimeAndId(device.Stdout().substr(0, device.Stdout().find('\n'))),
            "AUTHTRANSACTION 12.50 approve 200");
  // However many tries it took, the refusal is reported once.
  EXPECT_EQ(CountOf(device.Stderr(), "Connection refused"), 1) << device.Stderr();
}

TEST_F(ToolsTest, DeviceStopsOnSignalWhileItWaits) {
  ChildProcess device(QUILLET_DEVICE_BIN, {"--port", port_}, run_.folder(), "device");
  // The log line shows the device is inside a long poll, so the signal arrives while it waits
  // rather than during start-up.
  ASSERT_TRUE(run_.WaitForLog("/getjob] enter"));  // its poll has arrived
  device.Signal(SIGTERM);
  EXPECT_EQ(device.WaitExit(kExitTimeoutMs), 0);
  // No job line is printed, since the device never received a job.
  EXPECT_EQ(device.Stdout(), "");
}

// A fake service on loopback: each request gets the answer `respond` gives for its path.
class FakeService {
 public:
  using Respond = std::function<std::string(const std::string& path)>;
  // The eventfd is made before the thread starts, so Serve never sees an unset stop descriptor.
  // listener_ is already open through its member initializer, so port() is usable at once.
  explicit FakeService(Respond respond) : respond_(std::move(respond)) {
    stop_fd_.Reset(eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { Serve(); });
  }
  // Writing to the eventfd wakes poll in Serve with fds[1] set, which ends the loop. A connection
  // already being served is finished first, then join returns.
  ~FakeService() {
    const uint64_t one = 1;
    EXPECT_EQ(write(stop_fd_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    thread_.join();
  }
  uint16_t port() const { return listener_.port; }

 private:
  void Serve() {
    for (;;) {
      pollfd fds[2] = {{listener_.fd.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
      // Stop is checked before accept, so connections still pending at stop are never answered.
      if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      const int fd = accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buffer[4096];
      // Head, then as much body as Content-Length says.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      const size_t head_end = request.find("\r\n\r\n");
      const auto length = Between(request, "Content-Length: ", "\r\n");
      // The expected size is the head, its blank line and Content-Length bytes of body. A head
      // ending at offset 100 with length 25 wants 129 bytes.
      const size_t want = head_end + 4 + (length ? std::stoul(*length) : 0);
      // Without a complete head, head_end is npos and no body read is tried.
      while (head_end != std::string::npos && request.size() < want) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      // The path lies between the first two spaces of the request line: "GET /getjob HTTP/1.1"
      // gives "/getjob".
      const std::string path = request.substr(
          request.find(' ') + 1, request.find(' ', request.find(' ') + 1) - request.find(' ') - 1);
      const std::string answer = respond_(path);
      // MSG_NOSIGNAL turns a peer that has gone into a failed send, not a SIGPIPE that would end
      // the test process.
      EXPECT_EQ(send(fd, answer.data(), answer.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(answer.size()));
      close(fd);
    }
  }

  Respond respond_;
  testing::LoopbackListener listener_ = testing::ListenOnLoopback(16);
  UniqueFd stop_fd_;
  std::thread thread_;
};

// Connection: close and an exact Content-Length let the client see the end of each answer; an
// empty body gives "Content-Length: 0".
std::string HttpAnswer(const std::string& status_line, const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(DeviceAgainstAFailingServiceTest, BacksOffAndRepostsARefusedResultAtMostThreeTimes) {
  TempDir dir;
  constexpr int kRefusedPolls = 4;
  std::atomic<int> polls{0};
  std::atomic<int> results{0};
  FakeService service([&](const std::string& path) {
    if (path == "/getjob") {
      // fetch_add returns the previous count, so polls 0 through 3 get a 500 and the fifth gets
      // the job.
      if (polls.fetch_add(1) < kRefusedPolls) return HttpAnswer("500 no job", "");
      return HttpAnswer("200 OK",
                        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<cmd "
                        "id=\"{00000000-0000-4000-8000-000000000001}\">\r\n\t<SALE "
                        "amount=\"5\"/>\r\n</cmd>");
    }
    // Every path other than /getjob counts as a posted result, and each is refused.
    results.fetch_add(1);
    return HttpAnswer("500 Internal Server Error", "root tag must be result");
  });
  const auto start = std::chrono::steady_clock::now();
  ChildProcess device(QUILLET_DEVICE_BIN, {"--port", std::to_string(service.port()), "--once"},
                      dir.path(), "device");
  EXPECT_EQ(device.WaitExit(kRequestTimeoutMs), 0) << device.Stderr();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(polls.load(), kRefusedPolls + 1);
  EXPECT_EQ(results.load(), 1 + 3);  // the post and at most three reposts
  EXPECT_EQ(WithoutTimeAndId(device.Stdout().substr(0, device.Stdout().find('\n'))),
            "SALE 5 approve 500");
  EXPECT_NE(device.Stderr().find("result given up after 3 reposts"), std::string::npos)
      << device.Stderr();
  // Between the refused polls the device waited 100, 200, 400 and 800 ms; between the
  // reposts (after a success the back-off starts again) 100, 200 and 400 ms. A lower bound:
  // a slow machine only makes it longer.
  EXPECT_GE(elapsed, std::chrono::milliseconds(100 + 200 + 400 + 800 + 100 + 200 + 400));
}

TEST_F(ToolsTest, PosRepeatsAndReportsPercentiles) {
  // Twenty requests are run four at a time; the line format is checked, not the timings.
  const ToolRun done = Pos({"--repeat", "20", "--concurrency", "4", Example("authdone.xml")});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_TRUE(std::regex_match(
      done.out, std::regex(R"(requests 20 replies 20 error_replies 0 failures 0 seconds [0-9.]+ )"
                           R"(p50_ms [0-9.]+ p99_ms [0-9.]+\n)")))
      << done.out;
  // The waits ensure all twenty requests reached the service, and the count shows none was sent
  // twice.
  ASSERT_TRUE(run_.WaitForLog("/TerminalXMLCall] enter", 20));
  EXPECT_EQ(run_.CountLines("/TerminalXMLCall] enter"), 20);

  Configure(kInitShortWaits);
  const ToolRun failed = Pos({"--repeat", "1", Example("sale.xml")});
  // Repeat mode keeps exit code 3 when the service's reply is an error.
  EXPECT_EQ(failed.exit_code, 3) << failed.err;
  EXPECT_NE(failed.out.find("requests 1 replies 1 error_replies 1 failures 0"), std::string::npos)
      << failed.out;

  ASSERT_EQ(run_.Stop(), 0);
  const ToolRun refused = Pos({"--repeat", "2", Example("authdone.xml")});
  // With the service stopped, a connect failure gives exit code 1 in both repeat and single mode,
  // with differently worded messages.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("2 of 2 failed; first: connect"), std::string::npos) << refused.err;
  const ToolRun once = Pos({Example("authdone.xml")});
  EXPECT_EQ(once.exit_code, 1);
  EXPECT_NE(once.err.find("quillet-pos: connect"), std::string::npos) << once.err;
}

TEST(ToolArgumentsTest, HelpAndVersionGoToStdout) {
  TempDir dir;
  const std::pair<const char*, const char*> tools[] = {
      {QUILLET_BIN, "quillet"},
      {QUILLET_POS_BIN, "quillet-pos"},
      {QUILLET_DEVICE_BIN, "quillet-device"},
      {QUILLET_HOLD_BIN, "quillet-hold"},
  };
  for (const auto& [program, name] : tools) {
    SCOPED_TRACE(name);
    ChildProcess help(program, {"--help"}, dir.path(), "help");
    EXPECT_EQ(help.WaitExit(kExitTimeoutMs), 0);
    // rfind at position 0 checks a prefix: the usage text must start with "usage: <name> ".
    EXPECT_EQ(help.Stdout().rfind(std::string("usage: ") + name + " ", 0), 0u) << help.Stdout();
    EXPECT_EQ(help.Stderr(), "");
    ChildProcess version(program, {"--version"}, dir.path(), "version");
    EXPECT_EQ(version.WaitExit(kExitTimeoutMs), 0);
    EXPECT_EQ(version.Stdout(), std::string(name) + " " + QUILLET_VERSION + "\n");
    EXPECT_EQ(version.Stderr(), "");
  }
}

TEST(ToolArgumentsTest, BadArgumentsAreNamed) {
  TempDir dir;
  const fs::path bad_script = dir.path() / "bad.txt";
  WriteFile(bad_script, "# outcomes\namount 1.00 aprove\n");
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {"pos port", QUILLET_POS_BIN, {"--port", "abc", "-"}, "quillet-pos: bad port 'abc'"},
      {"pos repeat", QUILLET_POS_BIN, {"--repeat", "0", "-"}, "bad repeat count '0'"},
      {"pos concurrency",
       QUILLET_POS_BIN,
       {"--repeat", "2", "--concurrency", "x", "-"},
       "bad concurrency 'x'"},
      {"pos timeout", QUILLET_POS_BIN, {"--timeout", "-5", "-"}, "bad timeout '-5'"},
      {"pos option", QUILLET_POS_BIN, {"--bogus", "-"}, "unknown argument '--bogus'"},
      {"pos value missing", QUILLET_POS_BIN, {"-", "--port"}, "--port needs a value"},
      {"pos two files",
       QUILLET_POS_BIN,
       {"a.xml", "b.xml"},
       "more than one command file ('b.xml')"},
      {"device port", QUILLET_DEVICE_BIN, {"--port", "70000"}, "quillet-device: bad port '70000'"},
      {"device count", QUILLET_DEVICE_BIN, {"--count", "0"}, "bad count '0'"},
      {"device option", QUILLET_DEVICE_BIN, {"--bogus"}, "unknown argument '--bogus'"},
      {"device script missing",
       QUILLET_DEVICE_BIN,
       {"--script", "none.txt"},
       "cannot read none.txt"},
      {"device script syntax",
       QUILLET_DEVICE_BIN,
       {"--script", bad_script.string()},
       "bad.txt:2: unknown outcome 'aprove'"},
      {"hold without name", QUILLET_HOLD_BIN, {}, "quillet-hold: no mutex name"},
      {"hold without separator",
       QUILLET_HOLD_BIN,
       {"name", "x", "y"},
       "expected '--' after the mutex name"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ChildProcess tool(row.program, row.args, dir.path(), "tool");
    tool.CloseStdin();
    // Every bad argument, for any of the tools, gives exit code 2, a named error on stderr and
    // nothing on stdout.
    EXPECT_EQ(tool.WaitExit(kExitTimeoutMs), 2);
    EXPECT_NE(tool.Stderr().find(row.error), std::string::npos) << tool.Stderr();
    EXPECT_EQ(tool.Stdout(), "");
  }
}

}  // namespace
}  // namespace quillet::e2e
