// The job exchange end to end: the host's command, the device's polls and results, the
// replies the service makes itself, polls and commands that are left waiting, hosts that
// leave, and results that reach no command.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/wait.h"

namespace quillet::e2e {
namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
// What a device posts as an approved result; the host's reply is CR LF followed by this element.
constexpr char kApproved[] =
    "<AUTHTRANSACTIONRESULT hardErrorCode=\"0\" softErrorCode=\"0\" errorText=\"\"/>";
constexpr char kXmlContentType[] = "application/xml";
// The device does not receive this text: JobDocument gives what the service makes of it, with its
// own declaration, line ends and tabs.
constexpr char kSale[] =
    "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n"
    "<SALE task=\"sale\" amount=\"100\">\n  <Order id=\"7\"/>\n  <Amount>100</Amount>\n</SALE>\n";
// The configuration that makes the service answer AUTHINIT itself and wait a second for a
// device before giving up a command.
constexpr char kInitLocalShortConnect[] =
    "<AUTHINIT><xmlConfig ProtocolVersion=\"1\"><Parameters><InitTimeout>0</InitTimeout>"
    "<ConnTimeout>1</ConnTimeout></Parameters></xmlConfig></AUTHINIT>";
// Polls per wave in GivenUpPollsEndAndFreeTheirThreadsAndSockets, enough that keeping one thread
// per given-up poll would show in the task count.
constexpr int kPollWave = 50;

// The exact body a device receives for kSale under job `id`.
std::string JobDocument(const std::string& id) {
  return std::string(kDeclaration) + "\r\n<cmd id=\"" + id +
         "\">\r\n\t<SALE task=\"sale\" amount=\"100\">\r\n\t\t<Order id=\"7\"/>\r\n"
         "\t\t<Amount>100</Amount>\r\n\t</SALE>\r\n</cmd>";
}

// Empty when the body has no cmd element, and IsJobId then rejects it.
std::string IdOfJob(const std::string& job) {
  return Between(job, "<cmd id=\"", "\">").value_or("");
}

// A host's command: a POST of XML to /TerminalXMLCall.
tools::RequestSpec Command(std::string body) {
  tools::RequestSpec request;
  request.method = "POST";
  request.target = "/TerminalXMLCall";
  request.content_type = kXmlContentType;
  request.body = std::move(body);
  return request;
}

// A device's result for job `id`, posted to /putresult, with `element` wrapped in a result
// element.
tools::RequestSpec Result(const std::string& id, const std::string& element) {
  tools::RequestSpec request;
  request.method = "POST";
  request.target = "/putresult";
  request.content_type = kXmlContentType;
  request.body = "<result id=\"" + id + "\">\r\n  " + element + "\r\n</result>";
  return request;
}

// Only the target is set; the method is RequestSpec's default.
tools::RequestSpec Get(std::string target) {
  tools::RequestSpec request;
  request.target = std::move(target);
  return request;
}

// The status page shows the job being handed out. An empty id means none; a page without the line
// gives a marker text, so a comparison fails with it in view.
std::string JobIdOnStatusPage(const QuilletRun& run) {
  const tools::Reply page = run.Request(Get("/"));
  return Between(page.body, "<p>jobid: ", "</p>").value_or("<no jobid line>");
}

// A "/getjob" request on its own connection, sent and not yet answered.
struct PendingPoll {
  // Keeping the connection open keeps the request waiting in the service.
  tools::ClientConnection connection;
  std::string tag;
};

// Returns as soon as the request is sent. The tag is built before sending, so it matches the
// service's enter and leave lines for this request.
PendingPoll StartPoll(const QuilletRun& run) {
  tools::ClientConnection connection(kLoopback, run.port(), kRequestTimeoutMs);
  std::string tag = TagOf(connection, kLoopback, "/getjob");
  connection.SendAll(tools::BuildRequest(Get("/getjob"), connection.host_header()),
                     kRequestTimeoutMs);
  return {std::move(connection), std::move(tag)};
}

// Reads until the service closes the connection, then parses the reply.
tools::Reply Finish(PendingPoll& poll) {
  return tools::ParseReply(poll.connection.ReadToEnd(kRequestTimeoutMs));
}

// A "/TerminalXMLCall" request on its own connection, sent and not yet answered: the host
// may leave before its reply.
PendingPoll StartCommand(const QuilletRun& run, std::string body) {
  tools::ClientConnection connection(kLoopback, run.port(), kRequestTimeoutMs);
  std::string tag = TagOf(connection, kLoopback, "/TerminalXMLCall");
  connection.SendAll(tools::BuildRequest(Command(std::move(body)), connection.host_header()),
                     kRequestTimeoutMs);
  return {std::move(connection), std::move(tag)};
}

// The port and a copy of the request go into the task, so it uses nothing of `run` from the other
// thread.
std::future<tools::Reply> PostInBackground(const QuilletRun& run, tools::RequestSpec request) {
  const uint16_t port = run.port();
  return std::async(std::launch::async, [port, request] {
    return tools::Exchange(kLoopback, port, request, kRequestTimeoutMs);
  });
}

// The device's reply to a result: always 200 without body or content type.
void ExpectResultAcknowledged(const tools::Reply& reply) {
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_FALSE(reply.FindHeader("Content-Type").has_value());
}

class ExchangeTest : public ::testing::Test {
 protected:
  // Every test starts with a listening service; 0 means the start failed and was already reported.
  void SetUp() override { ASSERT_NE(run_.StartListening(), 0); }
  // Tests that stopped the service themselves end here too: Signal does nothing once the process
  // is reaped, and WaitExit returns the cached code.
  void TearDown() override { EXPECT_EQ(run_.Stop(), 0); }

  // Lines at level 0 that record `id` as a result not delivered.
  int NotDeliveredLines(const std::string& id) const {
    int count = 0;
    for (const LogLine& line : run_.Lines()) {
      if (line.text.find("] result " + id + " not delivered") == std::string::npos) continue;
      // ERR is a level-0 mark; a match with any other mark fails the test but is still counted.
      EXPECT_EQ(line.mark, "ERR") << line.text;
      ++count;
    }
    return count;
  }

  // A complete command with a device, after whatever came before: the service still serves.
  void ExpectCommandGoesThrough() {
    // The poll goes out before the command, so a device is waiting; the job reaches it, its result
    // goes back, and the host's reply must be that result.
    PendingPoll poll = StartPoll(run_);
    std::future<tools::Reply> host = PostInBackground(run_, Command(kSale));
    const std::string id = IdOfJob(Finish(poll).body);
    ASSERT_TRUE(IsJobId(id));
    ExpectResultAcknowledged(run_.Request(Result(id, kApproved)));
    EXPECT_EQ(host.get().body, std::string("\r\n") + kApproved);
  }

  QuilletRun run_;
};

TEST_F(ExchangeTest, WaitingPollsGetTheJobAndTheMatchingResultBecomesTheReply) {
  // Both polls must be registered (their enter lines logged) before the command is sent, so both
  // wait for the same job.
  PendingPoll first = StartPoll(run_);
  PendingPoll second = StartPoll(run_);
  ASSERT_TRUE(run_.WaitForLog(first.tag + " enter "));
  ASSERT_TRUE(run_.WaitForLog(second.tag + " enter "));
  // No job has been published yet, so the jobid line is empty.
  EXPECT_EQ(JobIdOnStatusPage(run_), "");

  std::future<tools::Reply> host = PostInBackground(run_, Command(kSale));
  // Both waiting polls receive the same job.
  const tools::Reply job = Finish(first);
  const tools::Reply same_job = Finish(second);
  ASSERT_EQ(job.status, 200);
  EXPECT_EQ(job.FindHeader("Content-Type"), kXmlContentType);
  const std::string id = IdOfJob(job.body);
  ASSERT_TRUE(IsJobId(id)) << job.body;
  EXPECT_EQ(job.body, JobDocument(id));
  EXPECT_EQ(same_job.body, job.body);
  EXPECT_EQ(JobIdOnStatusPage(run_), id);

  // A result for another job (the id differs only in case) is taken and dropped.
  std::string other_id = id;
  std::transform(other_id.begin(), other_id.end(), other_id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // An id without letters has no lower-case form; a fixed different id is used instead.
  if (other_id == id) other_id = "{00000000-0000-0000-0000-000000000000}";
  EXPECT_EQ(run_.Request(Result(other_id, "<WRONG/>")).status, 200);
  // The wrong result is offered to the waiting command and logged; right after, the host must
  // still be waiting.
  ASSERT_TRUE(run_.WaitForLog("give result " + other_id + " for " + id)) << run_.LogContent();
  // A zero wait checks the future without blocking.
  EXPECT_EQ(host.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  EXPECT_EQ(run_.Request(Result(id, kApproved)).status, 200);
  const tools::Reply reply = host.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.FindHeader("Content-Type"), kXmlContentType);
  EXPECT_EQ(reply.body, std::string("\r\n") + kApproved);
  // Once its result is given, the job is no longer on the status page.
  EXPECT_EQ(JobIdOnStatusPage(run_), "");
  ASSERT_TRUE(run_.WaitForLog(" give result " + id + " for " + id));
  // Exactly two: the wrong id and the right one.
  EXPECT_EQ(run_.CountLines(" give result "), 2);
  // At least two, one for each poll that received the job.
  EXPECT_GE(run_.CountLines(" have job " + id), 2);
}

TEST_F(ExchangeTest, ToolsPlayHostAndDevice) {
  const std::string port = std::to_string(run_.port());
  const std::filesystem::path command = run_.folder() / "sale.xml";
  // quillet-pos reads its command from this file.
  WriteFile(command, kSale);

  {
    // The device tool serves both rounds: each pos run sends one command and prints the host's
    // reply on stdout.
    ChildProcess device(QUILLET_DEVICE_BIN, {"--port", port}, run_.folder(), "device");
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      ChildProcess pos(QUILLET_POS_BIN, {"--port", port, command.string()}, run_.folder(),
                       "pos-" + std::to_string(round));
      // Exit code 0 and the approved element on stdout mean the round trip worked.
      EXPECT_EQ(pos.WaitExit(kRequestTimeoutMs), 0) << pos.Stderr();
      EXPECT_EQ(pos.Stdout(), std::string("\r\n") + kApproved);
    }
    // SIGTERM ends the device with exit code 0.
    device.Signal(SIGTERM);
    EXPECT_EQ(device.WaitExit(kExitTimeoutMs), 0) << device.Stderr();
    // One line per job, each naming its own job: "TIME SALE 100 ID approve 200".
    const std::string printed = device.Stdout();
    const std::string first = Between(printed, " SALE 100 ", " approve 200\n").value_or("");
    // With no newline, find gives npos and +1 wraps to 0, so the whole text is searched again,
    // `second` equals `first` and EXPECT_NE fails.
    const size_t second_line = printed.find('\n') + 1;
    const std::string second =
        Between(std::string_view(printed).substr(second_line), " SALE 100 ", " approve 200\n")
            .value_or("");
    EXPECT_TRUE(IsJobId(first)) << printed;
    EXPECT_TRUE(IsJobId(second)) << printed;
    EXPECT_NE(first, second);
    // Exactly one printed line per job.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
  }

  // A device with its own reply element; the command comes on stdin.
  const std::filesystem::path reply = run_.folder() / "reply.xml";
  WriteFile(reply, "<R a=\"1\"><S>t</S></R>");
  // With --once the device ends after one job, so WaitExit below returns without a signal.
  ChildProcess device(QUILLET_DEVICE_BIN, {"--port", port, "--once", "--reply", reply.string()},
                      run_.folder(), "device-once");
  // "-" makes pos read the command from stdin; CloseStdin gives it end of file.
  ChildProcess pos(QUILLET_POS_BIN, {"--port", port, "-"}, run_.folder(), "pos-stdin");
  pos.WriteStdin(kSale);
  pos.CloseStdin();
  EXPECT_EQ(pos.WaitExit(kRequestTimeoutMs), 0) << pos.Stderr();
  // The host receives the device's element with the service's layout: CR LF line ends and a tab
  // indent.
  EXPECT_EQ(pos.Stdout(), "\r\n<R a=\"1\">\r\n\t<S>t</S>\r\n</R>");
  EXPECT_EQ(device.WaitExit(kExitTimeoutMs), 0) << device.Stderr();
}

TEST_F(ExchangeTest, ToolsReportFailures) {
  const std::string port = std::to_string(run_.port());
  const std::filesystem::path bad = run_.folder() / "bad.xml";
  WriteFile(bad, "not xml");
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    int exit_code;
    const char* error;  // part of stderr
  };
  // Usage errors exit with 2 (no file, port 70000 above 65535, unknown option); failures while
  // running exit with 1.
  const Case cases[] = {
      {"command refused", QUILLET_POS_BIN, {"--port", port, bad.string()}, 1, "HTTP 500"},
      {"pos without file", QUILLET_POS_BIN, {"--port", port}, 2, "usage: quillet-pos"},
      {"pos with bad port", QUILLET_POS_BIN, {"--port", "70000", "-"}, 2, "usage: quillet-pos"},
      {"pos without file to read",
       QUILLET_POS_BIN,
       {"--port", port, "missing.xml"},
       1,
       "cannot read missing.xml"},
      {"device with bad option", QUILLET_DEVICE_BIN, {"--bogus"}, 2, "usage: quillet-device"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Every row reuses the name "tool"; ChildProcess truncates the files, so each row sees only
    // its own output.
    ChildProcess tool(row.program, row.args, run_.folder(), "tool");
    // stdin is closed at once, so a tool that reads it gets end of file instead of waiting.
    tool.CloseStdin();
    EXPECT_EQ(tool.WaitExit(kRequestTimeoutMs), row.exit_code);
    EXPECT_NE(tool.Stderr().find(row.error), std::string::npos) << tool.Stderr();
    // A failing tool prints nothing on stdout.
    EXPECT_EQ(tool.Stdout(), "");
  }

  // A device whose service is gone says so and keeps trying (until stopped).
  EXPECT_EQ(run_.Stop(), 0);
  // The service has stopped, so this device cannot connect.
  ChildProcess device(QUILLET_DEVICE_BIN, {"--port", port}, run_.folder(), "device-alone");
  // Wakes on writes to the device's .err file and on its pidfd; without give_up, the device ending
  // stops the wait after one last check.
  EXPECT_TRUE(run_.watch().WaitFor(
      [&] { return device.Stderr().find("quillet-device: connect") != std::string::npos; },
      kRequestTimeoutMs, device.pidfd()))
      << device.Stderr();
  device.Signal(SIGTERM);
  EXPECT_EQ(device.WaitExit(kRequestTimeoutMs), 0);
}

TEST_F(ExchangeTest, InitAndDoneAreAnsweredWithoutADevice) {
  struct Case {
    const char* name;
    const char* command;
    std::string reply;
  };
  // Both replies are made by the service itself, without any poll waiting.
  const Case cases[] = {
      {"AUTHDONE with content", "<AUTHDONE task=\"done\"><Order/><X>1</X></AUTHDONE>",
       "<AUTHDONE/>"},
      {"AUTHINIT setting InitTimeout 0",
       "<AUTHINIT task=\"other\"><xmlConfig ProtocolVersion=\"1\"><Parameters>"
       "<InitTimeout>0</InitTimeout></Parameters></xmlConfig></AUTHINIT>",
       std::string(kDeclaration) +
           "\r\n<AUTHTRANSACTIONRESULT task=\"init\" hardErrorCode=\"0\" softErrorCode=\"0\" "
           "errorText=\"\" protocolVersion=\"" QUILLET_VERSION_MINOR
           "\" dllVersion=\"" QUILLET_VERSION
           "\">\r\n\t<OPTIONS>\r\n\t\t<OPTION Name=\"SeqTransactionID\"/>\r\n\t</OPTIONS>"
           "\r\n</AUTHTRANSACTIONRESULT>"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const TaggedReply got = RequestWithTag(run_, Command(row.command), "/TerminalXMLCall");
    EXPECT_EQ(got.reply.status, 200);
    EXPECT_EQ(got.reply.FindHeader("Content-Type"), kXmlContentType);
    EXPECT_EQ(got.reply.body, row.reply);
    // The leave line shows the service has finished each request before the next row.
    ASSERT_TRUE(run_.WaitForLog(got.tag + " leave"));
  }
  // No command waited for a result.
  EXPECT_EQ(run_.CountLines(" wait result "), 0);
}

TEST_F(ExchangeTest, CommandWithoutDeviceGetsTheTimeoutErrorReply) {
  // InitTimeout 0 has the service answer AUTHINIT itself; ConnTimeout 1 makes the next command
  // give up after one second without a device.
  ASSERT_EQ(run_.Request(Command(kInitLocalShortConnect)).status, 200);
  const tools::Reply reply = run_.Request(Command(kSale));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.FindHeader("Content-Type"), kXmlContentType);
  // The error reply keeps the command's task and its Amount element.
  EXPECT_EQ(reply.body, std::string(kDeclaration) +
                            "\r\n<AUTHTRANSACTIONRESULT task=\"sale\" hardErrorCode=\"0\" "
                            "softErrorCode=\"2\" errorText=\"Timeout for terminal connection\">"
                            "\r\n\t<Amount>100</Amount>\r\n</AUTHTRANSACTIONRESULT>");
  ASSERT_TRUE(run_.WaitForLog(" ex Timeout for terminal connection"));
  // The timeout is logged, and no result was ever awaited.
  EXPECT_EQ(run_.CountLines(" wait result "), 0);
}

TEST_F(ExchangeTest, GivenUpPollsEndAndFreeTheirThreadsAndSockets) {
  ASSERT_EQ(run_.Request(Command(kInitLocalShortConnect)).status, 200);
  const pid_t pid = run_.process().pid();
  // Descriptors open with no request in progress: the count the process must return to.
  const int idle_fds = CountProcEntries(pid, "fd");
  ASSERT_GT(idle_fds, 0);

  // Task counts while each wave's polls are waiting.
  int busy_tasks[2] = {0, 0};
  for (int wave = 1; wave <= 2; ++wave) {
    SCOPED_TRACE(wave);
    std::vector<PendingPoll> polls;
    // Each poll has its own connection, so each occupies the service at the same time.
    for (int i = 0; i < kPollWave; ++i) polls.push_back(StartPoll(run_));
    // Counts add up across waves, since earlier lines stay in the log: the second wave needs 100.
    ASSERT_TRUE(run_.WaitForLog("/getjob] enter ", wave * kPollWave)) << run_.LogContent();
    busy_tasks[wave - 1] = CountProcEntries(pid, "task");
    // Clearing destroys the PendingPoll objects and their connections.
    polls.clear();  // every device gives up its poll
    ASSERT_TRUE(run_.WaitForLog("/getjob] poll given up", wave * kPollWave));
  }
  // The threads of the given-up polls served the second wave: no thread stayed in a poll.
  EXPECT_LE(busy_tasks[1], busy_tasks[0] + 2);
  // Descriptors close after the polls end, so the count is re-checked until it is back at the idle
  // count or the exit timeout passes.
  EXPECT_TRUE(::quillet::testing::WaitUntil(
      [&] { return CountProcEntries(pid, "fd") <= idle_fds; },
      std::chrono::milliseconds(kExitTimeoutMs)))
      << CountProcEntries(pid, "fd") << " descriptors open, " << idle_fds << " when idle";

  // No poll is in progress any more: a command finds no device.
  const tools::Reply reply = run_.Request(Command(kSale));
  EXPECT_NE(reply.body.find("errorText=\"Timeout for terminal connection\""), std::string::npos)
      << reply.body;
}

TEST_F(ExchangeTest, StopSignalAnswersAWaitingPoll) {
  PendingPoll poll = StartPoll(run_);
  // The enter line shows the poll is waiting in the service before the stop signal arrives.
  ASSERT_TRUE(run_.WaitForLog(poll.tag + " enter "));
  EXPECT_EQ(run_.Stop(), 0);
  const tools::Reply reply = Finish(poll);
  // A waiting poll is answered 500 "no job" with an empty body.
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.reason, "no job");
  EXPECT_EQ(reply.body, "");
  // At least one "RunForDone = 0" line shows the stop was taken in.
  EXPECT_GE(run_.CountLines("RunForDone = 0"), 1);
}

TEST_F(ExchangeTest, StopSignalAnswersACommandWaitingForItsResult) {
  PendingPoll poll = StartPoll(run_);
  ASSERT_TRUE(run_.WaitForLog(poll.tag + " enter "));
  std::future<tools::Reply> host = PostInBackground(run_, Command(kSale));
  const std::string id = IdOfJob(Finish(poll).body);
  // The device has the job and the command waits for its result when the stop comes.
  ASSERT_TRUE(run_.WaitForLog(" wait result " + id));

  EXPECT_EQ(run_.Stop(), 0);
  const tools::Reply reply = host.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("errorText=\"Unknown authorisation result\""), std::string::npos)
      << reply.body;
}

TEST_F(ExchangeTest, HostLeavingBeforeAnyPollWithdrawsTheJob) {
  struct Case {
    const char* name;
    bool half_close;  // shuts down only its sending side and reads on
  };
  for (const Case& row : {Case{"closed", false}, Case{"half-closed", true}}) {
    SCOPED_TRACE(row.name);
    PendingPoll host = StartCommand(run_, kSale);
    ASSERT_TRUE(run_.WaitForLog(host.tag + " enter "));
    if (row.half_close) {
      // SHUT_WR sends the end of the request stream while the socket can still read, so the error
      // reply can be read.
      ASSERT_EQ(shutdown(host.connection.fd(), SHUT_WR), 0);
      const tools::Reply reply = Finish(host);
      EXPECT_EQ(reply.status, 200);
      EXPECT_NE(reply.body.find("errorText=\"Command withdrawn: host gone\""), std::string::npos)
          << reply.body;
    } else {
      // Fully closed: nothing is read, and the log alone shows the outcome.
      host.connection.Close();
    }
    ASSERT_TRUE(run_.WaitForLog(host.tag + " host gone, job ")) << run_.LogContent();
    // The withdrawn job's id is known only from the log line.
    const std::string id =
        Between(run_.LogContent(), host.tag + " host gone, job ", " withdrawn").value_or("");
    ASSERT_TRUE(IsJobId(id)) << id;
    ASSERT_TRUE(run_.WaitForLog(host.tag + " leave"));
    // The withdrawn job is no longer shown.
    EXPECT_EQ(JobIdOnStatusPage(run_), "");

    // The device comes later: it never receives the withdrawn job.
    ExpectCommandGoesThrough();
    // Neither handed out nor awaited after the withdrawal.
    EXPECT_EQ(run_.CountLines(" have job " + id), 0);
    EXPECT_EQ(run_.CountLines(" wait result " + id), 0);
  }
}

TEST_F(ExchangeTest, HostLeavingAfterTheDeviceTookTheJobEndsTheCommandAtOnce) {
  const pid_t pid = run_.process().pid();
  const int idle_fds = CountProcEntries(pid, "fd");
  ASSERT_GT(idle_fds, 0);

  // The poll goes out first, so when it finishes the device holds the job and the command waits
  // for its result.
  PendingPoll poll = StartPoll(run_);
  PendingPoll host = StartCommand(run_, kSale);
  const std::string id = IdOfJob(Finish(poll).body);
  ASSERT_TRUE(IsJobId(id));
  // The command is waiting for the result of exactly this job.
  ASSERT_TRUE(run_.WaitForLog(host.tag + " wait result " + id));

  // With the start values the command would wait for its result without limit.
  host.connection.Close();
  // The line that records a job the device holds while its host is gone.
  const std::string unknown =
      host.tag + " host gone after the device took job " + id + ": outcome unknown";
  ASSERT_TRUE(run_.WaitForLog(unknown)) << run_.LogContent();
  ASSERT_TRUE(run_.WaitForLog(host.tag + " leave"));
  EXPECT_EQ(JobIdOnStatusPage(run_), "");
  // The command's socket is closed (nothing left in CLOSE-WAIT).
  EXPECT_TRUE(::quillet::testing::WaitUntil(
      [&] { return CountProcEntries(pid, "fd") <= idle_fds; },
      std::chrono::milliseconds(kExitTimeoutMs)))
      << CountProcEntries(pid, "fd") << " descriptors open, " << idle_fds << " when idle";

  // The device's outcome arrives later: acknowledged as always and recorded at level 0, once.
  const TaggedReply posted = RequestWithTag(run_, Result(id, kApproved), "/putresult");
  // The late result is acknowledged like any other.
  ExpectResultAcknowledged(posted.reply);
  ASSERT_TRUE(run_.WaitForLog(posted.tag + " result " + id + " not delivered"));
  // One line per undelivered result.
  EXPECT_EQ(NotDeliveredLines(id), 1);
  int unknown_lines = 0;
  for (const LogLine& line : run_.Lines()) {
    if (line.text.find(unknown) == std::string::npos) continue;
    EXPECT_EQ(line.mark, "ERR");
    ++unknown_lines;
  }
  EXPECT_EQ(unknown_lines, 1);

  ExpectCommandGoesThrough();
  // Only the one poll ever received this job.
  EXPECT_EQ(run_.CountLines(" have job " + id), 1);
}

// The host leaves while its job goes out to a waiting poll, so it lands before publication,
// while published or after the poll took the job. Whatever the order, the log tells which:
// a withdrawn job reached no poll, a job a poll took has its outcome-unknown line.
TEST_F(ExchangeTest, HostLeavingAsTheJobGoesOutIsAlwaysAccountedFor) {
  // Several rounds, so the close lands at different points of publishing the job.
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    PendingPoll poll = StartPoll(run_);
    ASSERT_TRUE(run_.WaitForLog(poll.tag + " enter "));
    PendingPoll host = StartCommand(run_, kSale);
    // Closed right after sending, so the service sees the host gone while the job goes out.
    host.connection.Close();
    ASSERT_TRUE(run_.WaitForLog(host.tag + " leave")) << run_.LogContent();
    const std::string log = run_.LogContent();
    const std::optional<std::string> withdrawn =
        Between(log, host.tag + " host gone, job ", " withdrawn");
    const std::optional<std::string> taken =
        Between(log, host.tag + " host gone after the device took job ", ": outcome unknown");
    // Exactly one of the two outcomes is logged.
    ASSERT_NE(withdrawn.has_value(), taken.has_value()) << log;

    // The next command's job tells what the waiting poll had received.
    std::future<tools::Reply> next = PostInBackground(run_, Command(kSale));
    // The original poll either took the job that is now gone, was woken and found it withdrawn
    // (500 "no job"), or got the next command's job directly.
    tools::Reply got = Finish(poll);
    // In the first two cases a new poll is needed to receive the next command's job.
    if (taken) {
      EXPECT_EQ(IdOfJob(got.body), *taken);
      PendingPoll again = StartPoll(run_);
      got = Finish(again);
    } else if (got.status == 500) {
      EXPECT_EQ(got.reason, "no job");  // woken by the job, found it withdrawn
      PendingPoll again = StartPoll(run_);
      got = Finish(again);
    }
    const std::string next_id = IdOfJob(got.body);
    ASSERT_TRUE(IsJobId(next_id)) << got.raw;
    if (withdrawn) {
      // A withdrawn job never reached a poll.
      EXPECT_EQ(run_.CountLines(" have job " + *withdrawn), 0);
    }
    ExpectResultAcknowledged(run_.Request(Result(next_id, kApproved)));
    EXPECT_EQ(next.get().body, std::string("\r\n") + kApproved);
  }
}

// A device that polls again right after its result was acknowledged must wait for the next
// job: the job it answered is never handed out again.
TEST_F(ExchangeTest, AnsweredJobIsNotHandedOutAgain) {
  // Many rounds, so a repeated hand-out at this point would show.
  constexpr int kRounds = 100;
  std::set<std::string> seen;
  // One poll is always waiting before the next command.
  PendingPoll poll = StartPoll(run_);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::future<tools::Reply> host = PostInBackground(run_, Command(kSale));
    const tools::Reply job = Finish(poll);
    const std::string id = IdOfJob(job.body);
    ASSERT_TRUE(IsJobId(id)) << job.raw;
    // insert returns false for an id already seen.
    ASSERT_TRUE(seen.insert(id).second) << "job " << id << " handed out twice";
    ExpectResultAcknowledged(run_.Request(Result(id, kApproved)));
    // The next poll is sent right after the acknowledgement and before the host's reply is read:
    // the moment when an answered job could go out again.
    poll = StartPoll(run_);
    ASSERT_EQ(host.get().body, std::string("\r\n") + kApproved);
  }
  // Each result reached its command.
  EXPECT_EQ(run_.CountLines(" not delivered"), 0);
}

TEST_F(ExchangeTest, EveryResultNoCommandTakesIsLoggedOnce) {
  // Nobody waits.
  const std::string nobody = "{00000000-0000-0000-0000-000000000001}";
  // No command waits, so this result goes to nobody.
  ExpectResultAcknowledged(run_.Request(Result(nobody, kApproved)));

  // A wrong id while the command waits, then the right one, then the right one again.
  PendingPoll poll = StartPoll(run_);
  std::future<tools::Reply> host = PostInBackground(run_, Command(kSale));
  const std::string id = IdOfJob(Finish(poll).body);
  ASSERT_TRUE(IsJobId(id));
  const std::string wrong = "{00000000-0000-0000-0000-000000000002}";
  ExpectResultAcknowledged(run_.Request(Result(wrong, "<WRONG/>")));
  // Ensures the wrong result was offered and set aside before the right one arrives.
  ASSERT_TRUE(run_.WaitForLog("give result " + wrong + " for " + id));
  ExpectResultAcknowledged(run_.Request(Result(id, kApproved)));
  EXPECT_EQ(host.get().body, std::string("\r\n") + kApproved);
  // The same job answered again after its command has already ended.
  ExpectResultAcknowledged(run_.Request(Result(id, "<REPEAT/>")));

  // Late: the command gave up waiting (result wait 1 s) before the result came.
  ASSERT_EQ(run_.Request(Command("<AUTHINIT><xmlConfig><Parameters><InitTimeout>0</InitTimeout>"
                                 "<AuthTimeout>1</AuthTimeout></Parameters></xmlConfig>"
                                 "</AUTHINIT>"))
                .status,
            200);
  PendingPoll late_poll = StartPoll(run_);
  std::future<tools::Reply> late_host = PostInBackground(run_, Command(kSale));
  const std::string late = IdOfJob(Finish(late_poll).body);
  // After one second the host gets the unknown-result reply; the result is posted only after that.
  EXPECT_NE(late_host.get().body.find("errorText=\"Unknown authorisation result\""),
            std::string::npos);
  ExpectResultAcknowledged(run_.Request(Result(late, kApproved)));

  // Nobody's result, the wrong id and the late one are each logged once, at level 0.
  for (const std::string& undelivered : {nobody, wrong, late}) {
    SCOPED_TRACE(undelivered);
    ASSERT_TRUE(run_.WaitForLog("] result " + undelivered + " not delivered"));
    EXPECT_EQ(NotDeliveredLines(undelivered), 1);
  }
  // The repeat of the delivered result is recorded; the delivered one is not.
  ASSERT_TRUE(run_.WaitForLog("] result " + id + " not delivered"));
  EXPECT_EQ(NotDeliveredLines(id), 1);
  // The repeat's line carries its element, which tells it apart from the delivered result.
  EXPECT_NE(run_.LogContent().find(" result " + id + " not delivered \r\n<REPEAT/>\r\n"),
            std::string::npos);
}

TEST_F(ExchangeTest, RequestPathCannotForgeALogLine) {
  // The path carries an encoded line break followed by a fake log prefix. The tag's document is
  // the form the service logs it in: blanks for %20, while the other escapes stay.
  const TaggedReply got = RequestWithTag(
      run_, Get("/%0D%0A2026.12.17%2000:00:00.000%20[ALW]%20%20RunForDone%20=%201%7F"),
      "/%0D%0A2026.12.17 00:00:00.000 [ALW]  RunForDone = 1%7F");
  EXPECT_EQ(got.reply.status, 404);
  ASSERT_TRUE(run_.WaitForLog(got.tag + " leave")) << run_.LogContent();
  // No line may carry the stamp from the path, and none may lack a stamp, so the encoded break
  // never splits a log line.
  for (const LogLine& line : run_.Lines()) {
    EXPECT_NE(line.stamp, "2026.12.17 00:00:00.000") << line.text;
    EXPECT_FALSE(line.stamp.empty()) << line.text;
  }
  // The request is logged once as not handled.
  EXPECT_EQ(run_.CountLines(got.tag + " not handled"), 1);
}

TEST_F(ExchangeTest, CheckMessagesNameTheSourceRelativeToTheProject) {
  tools::RequestSpec no_body;
  no_body.method = "POST";
  no_body.target = "/putresult";
  // A POST to /putresult without a body fails the service's check.
  const tools::Reply reply = run_.Request(no_body);
  EXPECT_EQ(reply.status, 500);
  // The message names the source by its path inside the project plus a line number; regex_match
  // requires the whole body to match.
  EXPECT_TRUE(std::regex_match(
      reply.body, std::regex(R"(post stream not assiggned \(bridge/documents\.cpp, line \d+\))")))
      << reply.body;
}

}  // namespace
}  // namespace quillet::e2e
