/*
 * Tests drive TQuilletServer's request dispatch directly, with no socket, playing the host, the
 * device and a status-page viewer on separate threads. A host's command posted to /TerminalXMLCall
 * reaches a device's /getjob poll as a job with a braced id. The device's /putresult carrying that
 * id ends the host's request with the result. The tests check replies, the published job id and
 * the drained log text along the way. FakeConnection lets a test hang up a peer by hand,
 * GatedConnection holds a poll before it looks for a job, and each test gets a fresh server over
 * its own temporary directory.
 */
#include "bridge/quillet_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace quillet::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A connection whose peer the test closes by hand.
class FakeConnection : public http::Connection {
 public:
  // Stores the callback and runs it at once if the peer is already closed, so a close that came
  // before registration is still reported. The returned watch is empty.
  http::PeerWatch WatchPeerClose(std::function<void()> on_close) override {
    std::lock_guard lock(mutex_);
    on_close_ = std::move(on_close);
    // The callback runs with mutex_ held, so a callback that calls back into this connection would
    // block on the same std::mutex.
    if (closed_) on_close_();
    return {};
  }
  // Marks the peer closed and fires the registered callback, if any. A later WatchPeerClose sees
  // closed_ and fires at once.
  void ClosePeer() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (on_close_) on_close_();
  }

 private:
  // Guards closed_ and on_close_, which the test thread and a dispatching thread both touch.
  std::mutex mutex_;
  bool closed_ = false;
  std::function<void()> on_close_;
};

// Fixture with a fresh server per test. Helpers dispatch requests as host, device or viewer, and
// read back the log.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    // LogText reads .log files from dir_, so the tests expect the server's log to be written
    // there.
    options.exe_path = dir_ / "quillet";
    server_ = std::make_unique<TQuilletServer>(0, "", options);
  }
  // Destroys the server while dir_ still exists. Member order would also destroy server_ before
  // dir_.
  void TearDown() override { server_.reset(); }

  http::Response Dispatch(const std::string& document, std::optional<std::string> body,
                          FakeConnection* connection = nullptr, uint16_t peer_port = 40000) {
    // Used when no connection is passed: its peer is never closed and it lives only for this call.
    FakeConnection own;
    http::Request request;
    request.method = body ? "POST" : "GET";
    request.document = document;
    request.target = document;
    request.body = std::move(body);
    request.peer_address = "127.0.0.1";
    request.peer_port = peer_port;
    http::Response response;
    server_->DispatchRequest(connection ? *connection : own, request, response);
    return response;
  }

  // What the log holds once everything queued is written.
  std::string LogText() {
    // Queued entries must be written first, or a check could miss a line that was already logged.
    server_->logger().Drain();
    std::string text;
    // Joins every .log file in the directory. Tests search the text with find and Count rather
    // than relying on positions across files.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().extension() == ".log") text += testing::ReadFile(entry.path());
    }
    return text;
  }

  static std::string JobId(const std::string& job_document) {
    std::smatch match;
    // Job ids are braced upper-case hex with dashes inside a cmd element. An empty return means no
    // job, which callers assert against.
    std::regex pattern("<cmd id=\"(\\{[0-9A-F-]+\\})\">");
    if (!std::regex_search(job_document, match, pattern)) return "";
    return match[1];
  }

  std::string WaitForPublishedJob() {
    std::string id;
    // The assignment keeps the last id seen. On a time-out it is still empty and the expectation
    // fails.
    EXPECT_TRUE(testing::WaitUntil([&] { return !(id = server_->PeekJobId()).empty(); }));
    return id;
  }

  // Posts an AUTHINIT that the bridge answers itself and that sets the given time-outs.
  void Configure(int conn_seconds, int auth_seconds) {
    // With InitTimeout 0 this AUTHINIT is answered locally with task="init" and sets the
    // connection and result limits in seconds. The ASSERT only leaves this helper, not the calling
    // test.
    http::Response reply = Dispatch(
        "/TerminalXMLCall",
        "<AUTHINIT><xmlConfig><Parameters><ConnTimeout>" + std::to_string(conn_seconds) +
            "</ConnTimeout><AuthTimeout>" + std::to_string(auth_seconds) +
            "</AuthTimeout><InitTimeout>0</InitTimeout></Parameters></xmlConfig></AUTHINIT>");
    // A reply without task="init" means the request went to the device path instead of being
    // answered locally.
    ASSERT_NE(reply.body.find("task=\"init\""), std::string::npos) << reply.body;
  }

  std::future<http::Response> Async(std::string document, std::optional<std::string> body,
                                    FakeConnection* connection = nullptr) {
    // Captures by value so the strings outlive the caller's frame, but the connection pointer must
    // outlive the future. A std::async future blocks in its destructor until the request returns.
    return std::async(std::launch::async, [=, this] { return Dispatch(document, body, connection); });
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Searching resumes one byte after each hit, so overlapping matches count: "aa" in "aaa" gives
    // 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Declared before server_, so it is built first and removed last.
  testing::TempDir dir_{"quillet_server_test"};
  std::unique_ptr<TQuilletServer> server_;
};

// The route matches case-insensitively and allows one trailing slash. A doubled slash, an extra
// segment or a prefix gives an empty 404.
TEST_F(ServerTest, RoutesByPathIgnoringCaseAndOneTrailingSlash) {
  struct Case {
    const char* document;
    bool reaches_put_result;
  };
  const Case cases[] = {
      {"/putresult", true}, {"/putresult/", true}, {"/PUTRESULT", true}, {"/PutResult/", true},
      {"/putresult//", false}, {"/putresult/x", false}, {"/put", false}, {"/nothing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    if (c.reaches_put_result) {
      // The result handler is reached: an absent body fails its first check.
      EXPECT_THROW(Dispatch(c.document, std::nullopt), std::exception);
    } else {
      http::Response response = Dispatch(c.document, std::nullopt);
      EXPECT_EQ(response.status, 404);
      EXPECT_TRUE(response.body.empty());
    }
  }
  // An unrouted path is logged under its tag as not handled.
  EXPECT_NE(LogText().find("[127.0.0.1:40000 /putresult/x] not handled"), std::string::npos);
}

// The status page lists the job id only while a job is published, and clears it once the result is
// delivered.
TEST_F(ServerTest, StatusPageShowsTheWaitingJob) {
  const std::string expected_head =
      "<html>  <head>    <meta charset=\"UTF-8\">  </head>  <body>    <h3>Quillet driver</h3>"
      "      <p>version: ";
  http::Response idle = Dispatch("/", std::nullopt);
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.content_type, "text/html");
  EXPECT_EQ(idle.charset, "utf-8");
  EXPECT_FALSE(idle.body_is_stream);
  // rfind with position 0 is a prefix check: the page must start with the fixed head.
  EXPECT_EQ(idle.body.rfind(expected_head, 0), 0u) << idle.body;
  EXPECT_NE(idle.body.find("</p>      <p>jobid: </p>  </body></html>"), std::string::npos);

  FakeConnection poll_connection;
  // The poll is started before the command so a device is waiting and the job gets published.
  auto poll = Async("/getjob", std::nullopt, &poll_connection);
  auto command = Async("/TerminalXMLCall", "<SALE/>");
  const std::string id = WaitForPublishedJob();
  EXPECT_NE(Dispatch("/", std::nullopt).body.find("<p>jobid: " + id + "</p>"), std::string::npos);
  Dispatch("/putresult", "<result id=\"" + id + "\"><R/></result>");
  // The host receives the result's inner element after a CR LF, without the result wrapper.
  EXPECT_EQ(command.get().body, "\r\n<R/>");
  poll.get();
  EXPECT_NE(Dispatch("/", std::nullopt).body.find("<p>jobid: </p>"), std::string::npos);
}

TEST_F(ServerTest, RequestLogEntries) {
  // An empty body still logs enter, followed by no text.
  Dispatch("/", "");
  Dispatch("/", "<x/>");
  EXPECT_THROW(Dispatch("/putresult", "not xml"), std::exception);
  std::string log = LogText();
  // The [SER] level prefix is padded to a fixed width before the tag.
  EXPECT_NE(log.find("[SER]        [127.0.0.1:40000 /] enter \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[127.0.0.1:40000 /] enter  <x/>\r\n"), std::string::npos);
  EXPECT_NE(log.find("[127.0.0.1:40000 /] leave\r\n"), std::string::npos);
  const size_t exception = log.find("[127.0.0.1:40000 /putresult] exception: ");
  const size_t leave = log.find("[127.0.0.1:40000 /putresult] leave\r\n");
  ASSERT_NE(exception, std::string::npos) << log;
  // A failing request logs its exception first and then its leave line.
  EXPECT_GT(leave, exception);
}

// Full round trip: poll and command meet, the device posts the result under the job's id, and the
// host gets it.
TEST_F(ServerTest, CompleteExchange) {
  FakeConnection poll_connection;
  auto poll = Async("/getjob", std::nullopt, &poll_connection);
  auto command = Async("/TerminalXMLCall", "<SALE task=\"s\"><Amount>100</Amount></SALE>");
  http::Response job = poll.get();
  EXPECT_EQ(job.status, 200);
  EXPECT_EQ(job.content_type, "application/xml");
  const std::string id = JobId(job.body);
  ASSERT_FALSE(id.empty()) << job.body;
  // The job reaches the device re-indented with CR LF and tabs inside the cmd element.
  EXPECT_NE(job.body.find("\r\n\t<SALE task=\"s\">\r\n\t\t<Amount>100</Amount>\r\n\t</SALE>"),
            std::string::npos);

  http::Response stored = Dispatch("/putresult", "<result id=\"" + id + "\"><R ok=\"1\"/></result>");
  EXPECT_EQ(stored.status, 200);
  // The putresult reply carries no content type; only the host's reply is application/xml.
  EXPECT_TRUE(stored.content_type.empty());
  http::Response reply = command.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/xml");
  EXPECT_EQ(reply.body, "\r\n<R ok=\"1\"/>");
  const std::string log = LogText();
  // The log records publishing, waiting and delivery under the same id.
  EXPECT_NE(log.find("have job " + id), std::string::npos);
  EXPECT_NE(log.find("wait result " + id), std::string::npos);
  EXPECT_NE(log.find("give result " + id + " for " + id), std::string::npos);
  EXPECT_NE(log.find("/TerminalXMLCall] leave xml \r\n<R ok=\"1\"/>"), std::string::npos);
}

TEST_F(ServerTest, ResultsForOtherJobsAndLeftOversAreNotDelivered) {
  // A result nobody waits for is stored and then discarded by the next command.
  EXPECT_EQ(Dispatch("/putresult", "<result id=\"old\"><OLD/></result>").status, 200);
  FakeConnection poll_connection;
  auto poll = Async("/getjob", std::nullopt, &poll_connection);
  auto command = Async("/TerminalXMLCall", "<SALE/>");
  const std::string id = JobId(poll.get().body);
  // Lower-casing only the letter A yields an id that differs in case alone. If the id has no A the
  // copy equals it and is skipped below, since it would be delivered.
  const std::string lower = std::regex_replace(id, std::regex("A"), "a");
  // Each wrong result is taken and dropped before the next is posted (a later post would
  // replace one still in the slot).
  for (const std::string& wrong : {std::string("stale"), lower}) {
    if (wrong == id) continue;
    Dispatch("/putresult", "<result id=\"" + wrong + "\"><WRONG/></result>");
    // Waits until the command has taken this wrong result, so the next post cannot overwrite it
    // unseen.
    ASSERT_TRUE(testing::WaitUntil([&] { return Count(LogText(), "give result " + wrong + " for ") == 1; }));
  }
  // After both wrong ids the command must still be waiting, which shows id matching is exact and
  // case-sensitive.
  EXPECT_EQ(command.wait_for(50ms), std::future_status::timeout) << "a wrong id ended the command";
  Dispatch("/putresult", "<result id=\"" + id + "\"><RIGHT/></result>");
  EXPECT_EQ(command.get().body, "\r\n<RIGHT/>");
  const std::string log = LogText();
  // The leftover "old" result is never handed to this command; it is only reported as not
  // delivered.
  EXPECT_EQ(Count(log, "give result old"), 0u);
  EXPECT_EQ(Count(log, "give result " + id + " for " + id), 1u);
  // Each result that no command took is recorded once at level 0; the delivered one is not.
  for (const std::string& dropped : {std::string("old"), std::string("stale"), lower}) {
    if (dropped == id) continue;
    SCOPED_TRACE(dropped);
    EXPECT_EQ(Count(log, "] result " + dropped + " not delivered "), 1u) << log;
  }
  EXPECT_EQ(Count(log, "] result " + id + " not delivered"), 0u);
  // Every error-level entry in this test is a not-delivered report.
  EXPECT_EQ(Count(log, "[ERR] "), Count(log, " not delivered ")) << log;
}

TEST_F(ServerTest, ForwardedInitCarriesTheAddedConfigurationAndWaitsItsOwnTimes) {
  // Without configuration AUTHINIT keeps the initialisation wait and goes to the device with
  // the xmlConfig / Parameters elements the configuration step added.
  FakeConnection poll_connection;
  auto poll = Async("/getjob", std::nullopt, &poll_connection);
  auto init = Async("/TerminalXMLCall", "<AUTHINIT/>");
  http::Response job = poll.get();
  // An empty AUTHINIT is forwarded with empty xmlConfig and Parameters elements added.
  EXPECT_NE(job.body.find("\r\n\t<AUTHINIT>\r\n\t\t<xmlConfig>\r\n\t\t\t<Parameters/>\r\n"
                          "\t\t</xmlConfig>\r\n\t</AUTHINIT>"),
            std::string::npos)
      << job.body;
  Dispatch("/putresult", "<result id=\"" + JobId(job.body) + "\"><INIT/></result>");
  EXPECT_EQ(init.get().body, "\r\n<INIT/>");

  // A result limit of one second does not apply to AUTHINIT, whose result wait is fixed.
  Configure(20, 1);
  FakeConnection second_poll_connection;
  auto second_poll = Async("/getjob", std::nullopt, &second_poll_connection);
  auto second_init = Async("/TerminalXMLCall",
                           "<AUTHINIT><xmlConfig><Parameters><InitTimeout>5</InitTimeout>"
                           "</Parameters></xmlConfig></AUTHINIT>");
  const std::string id = JobId(second_poll.get().body);
  // 1500 ms exceeds the one-second result limit, yet the init is still waiting.
  EXPECT_EQ(second_init.wait_for(1500ms), std::future_status::timeout);
  Dispatch("/putresult", "<result id=\"" + id + "\"><LATE/></result>");
  EXPECT_EQ(second_init.get().body, "\r\n<LATE/>");
}

// With no device polling, the forwarded init ends with the terminal-connection time-out. The reply
// keeps the request's task and echoes its configuration.
TEST_F(ServerTest, ForwardedInitWithoutDeviceEchoesItsConfiguration) {
  http::Response reply = Dispatch(
      "/TerminalXMLCall",
      "<AUTHINIT task=\"t\"><xmlConfig><Parameters><InitTimeout>1</InitTimeout></Parameters>"
      "</xmlConfig></AUTHINIT>");
  EXPECT_NE(reply.body.find("task=\"t\" hardErrorCode=\"0\" softErrorCode=\"2\" "
                            "errorText=\"Timeout for terminal connection\">\r\n\t<xmlConfig>"
                            "\r\n\t\t<Parameters>\r\n\t\t\t<InitTimeout>1</InitTimeout>"),
            std::string::npos)
      << reply.body;
}

// A command with no device waiting does not publish its job. A poll that arrives later still
// receives it.
TEST_F(ServerTest, PollArrivingAfterTheCommandGetsTheJob) {
  auto command = Async("/TerminalXMLCall", "<SALE/>");
  ASSERT_TRUE(testing::WaitUntil([&] { return LogText().find("/TerminalXMLCall] enter ") != std::string::npos; }));
  EXPECT_TRUE(server_->PeekJobId().empty()) << "published before a device polled";
  FakeConnection poll_connection;
  const std::string id = JobId(Dispatch("/getjob", std::nullopt, &poll_connection).body);
  ASSERT_FALSE(id.empty());
  // A result that fails to load is refused and the command keeps waiting.
  EXPECT_THROW(Dispatch("/putresult", "<result id=\"\"><R/></result>"), std::exception);
  EXPECT_EQ(command.wait_for(50ms), std::future_status::timeout);
  Dispatch("/putresult", "<result id=\"" + id + "\"><OK/></result>");
  EXPECT_EQ(command.get().body, "\r\n<OK/>");
}

// Repeated rounds look for a race where the right result follows a wrong one too closely and is
// lost. Ten seconds bounds the wait, so a loss fails the test instead of hanging it.
TEST_F(ServerTest, RightResultRightAfterAWrongOneIsNeverLost) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    FakeConnection poll_connection;
    auto poll = Async("/getjob", std::nullopt, &poll_connection);
    auto command = Async("/TerminalXMLCall", "<SALE/>");
    const std::string id = JobId(poll.get().body);
    Dispatch("/putresult", "<result id=\"wrong\"><WRONG/></result>");
    Dispatch("/putresult", "<result id=\"" + id + "\"><RIGHT/></result>");
    ASSERT_EQ(command.wait_for(10s), std::future_status::ready) << "the right result was lost";
    ASSERT_EQ(command.get().body, "\r\n<RIGHT/>");
  }
}

TEST_F(ServerTest, NoDeviceTimesOutWithTheErrorReply) {
  // One-second connection limit and no poll: the command cannot reach a device.
  Configure(1, 0);
  http::Response reply = Dispatch("/TerminalXMLCall", "<SALE task=\"t\"/>");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("errorText=\"Timeout for terminal connection\""), std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find("task=\"t\""), std::string::npos);
  EXPECT_TRUE(server_->PeekJobId().empty());
  // Without a device the command never reaches the result wait.
  EXPECT_EQ(Count(LogText(), "wait result"), 0u);
}

TEST_F(ServerTest, NoResultInTimeGivesUnknownAuthorisationResult) {
  // A poll is waiting, so the job goes out, but the one-second result limit ends the command with
  // no result.
  Configure(20, 1);
  FakeConnection poll_connection;
  auto poll = Async("/getjob", std::nullopt, &poll_connection);
  http::Response reply = Dispatch("/TerminalXMLCall", "<SALE/>");
  EXPECT_NE(reply.body.find("errorText=\"Unknown authorisation result\""), std::string::npos);
  EXPECT_EQ(poll.get().status, 200);
  // The job is unpublished once the command gives up.
  EXPECT_TRUE(server_->PeekJobId().empty());
}

TEST_F(ServerTest, LocalRepliesNeedNoDevice) {
  // AUTHDONE is answered locally with an empty element, whatever its attributes and children.
  http::Response done = Dispatch("/TerminalXMLCall", "<AUTHDONE a=\"1\"><X/></AUTHDONE>");
  EXPECT_EQ(done.body, "<AUTHDONE/>");
  EXPECT_EQ(done.content_type, "application/xml");
  Configure(20, 0);
  // Configure's InitTimeout of 0 is stored as InitTimeoutMs 0, which makes the later AUTHINIT
  // local.
  EXPECT_EQ(server_->TimeoutsForTesting().InitTimeoutMs.load(), 0);
  http::Response init = Dispatch("/TerminalXMLCall", "<AUTHINIT task=\"other\"/>");
  EXPECT_NE(init.body.find("task=\"init\""), std::string::npos);
  EXPECT_EQ(Count(LogText(), "wait result"), 0u);
}

TEST_F(ServerTest, LoadFailuresAnswer500WithoutExchange) {
  // A missing body and an undefined entity both throw before any job is published.
  EXPECT_THROW(Dispatch("/TerminalXMLCall", std::nullopt), std::runtime_error);
  EXPECT_THROW(Dispatch("/TerminalXMLCall", "<a>&bogus;</a>"), std::exception);
  EXPECT_TRUE(server_->PeekJobId().empty());
}

// A new command ends a command still waiting for its result with the unknown-result error, then
// takes over with its own job.
TEST_F(ServerTest, LaterCommandWakesTheEarlierOne) {
  FakeConnection poll_connection;
  auto poll = Async("/getjob", std::nullopt, &poll_connection);
  auto first = Async("/TerminalXMLCall", "<FIRST/>");
  const std::string first_id = JobId(poll.get().body);
  ASSERT_EQ(WaitForPublishedJob(), first_id);
  auto second = Async("/TerminalXMLCall", "<SECOND/>");
  http::Response first_reply = first.get();
  EXPECT_NE(first_reply.body.find("errorText=\"Unknown authorisation result\""),
            std::string::npos);
  FakeConnection second_poll_connection;
  auto second_poll = Async("/getjob", std::nullopt, &second_poll_connection);
  std::string second_id;
  // Waits for the second command's job, skipping the first id while it is still visible.
  ASSERT_TRUE(testing::WaitUntil([&] {
    second_id = server_->PeekJobId();
    return !second_id.empty() && second_id != first_id;
  }));
  Dispatch("/putresult", "<result id=\"" + second_id + "\"><OK/></result>");
  EXPECT_EQ(second.get().body, "\r\n<OK/>");
  second_poll.get();
}

TEST_F(ServerTest, AuthDoneDuringAWaitLeavesThePublishedJobAlone) {
  Configure(20, 0);  // no result limit: a lost job would hang the host
  FakeConnection poll_connection;
  auto poll = Async("/getjob", std::nullopt, &poll_connection);
  auto command = Async("/TerminalXMLCall", "<SALE/>");
  const std::string id = JobId(poll.get().body);
  EXPECT_EQ(Dispatch("/TerminalXMLCall", "<AUTHDONE/>").body, "<AUTHDONE/>");
  EXPECT_EQ(server_->PeekJobId(), id) << "the job was unpublished by another command";
  Dispatch("/putresult", "<result id=\"" + id + "\"><OK/></result>");
  EXPECT_EQ(command.get().body, "\r\n<OK/>");
}

TEST_F(ServerTest, GivenUpPollEndsAndAnotherPollStillCounts) {
  // The one-second connection limit would end the command if no waiting poll were counted.
  Configure(1, 0);
  FakeConnection given_up, staying;
  auto first = Async("/getjob", std::nullopt, &given_up);
  auto second = Async("/getjob", std::nullopt, &staying);
  // Both polls must be in progress before one peer is closed, or the count check below would race.
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->PollsInProgressForTesting() == 2; }));
  given_up.ClosePeer();
  http::Response ended = first.get();
  // A poll whose peer closes ends with status 500, reason "no job", and drops the in-progress
  // count by one.
  EXPECT_EQ(ended.status, 500);
  EXPECT_EQ(ended.reason, "no job");
  EXPECT_EQ(server_->PollsInProgressForTesting(), 1);

  // The remaining poll still counts as a device waiting: the command is delivered, not timed out.
  auto command = Async("/TerminalXMLCall", "<SALE/>");
  http::Response job = second.get();
  const std::string id = JobId(job.body);
  ASSERT_FALSE(id.empty()) << job.body;
  Dispatch("/putresult", "<result id=\"" + id + "\"><OK/></result>");
  EXPECT_EQ(command.get().body, "\r\n<OK/>");
  EXPECT_NE(LogText().find("poll given up"), std::string::npos);
}

// Setting the server's stop event releases a waiting poll with an empty 500 "no job" reply.
TEST_F(ServerTest, StopEndsWaitingPolls) {
  FakeConnection connection;
  auto poll = Async("/getjob", std::nullopt, &connection);
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->PollsInProgressForTesting() == 1; }));
  server_->stop_event().Set();
  http::Response response = poll.get();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.reason, "no job");
  EXPECT_TRUE(response.body.empty());
}

TEST_F(ServerTest, RequestTagShowsControlBytesAsHex) {
  struct Case {
    const char* name;
    std::string document;
    std::string shown;
  };
  // Control bytes, CR, LF and DEL appear as upper-case %XX, so a tag stays on one log line. Space,
  // '%' and bytes at or above 0x80 are shown unchanged.
  const Case cases[] = {
      {"plain", "/getjob", "/getjob"},
      {"line break", "/\r\n2026.12.17 00:00:00.000 [ALW]", "/%0D%0A2026.12.17 00:00:00.000 [ALW]"},
      {"NUL, TAB and 0x1F", std::string("/a\0b\t\x1f", 6), "/a%00b%09%1F"},
      {"DEL", "/x\x7f", "/x%7F"},
      {"space, percent and bytes above 0x7F as decoded", "/a b%0D\xc3\xa9\x80", "/a b%0D\xc3\xa9\x80"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    http::Request request;
    request.document = row.document;
    request.peer_address = "::1";
    request.peer_port = 65535;
    EXPECT_EQ(server_->RequestTag(request).view(), "[::1:65535 " + row.shown + "]");
  }
  // The route is found from the document as decoded.
  EXPECT_EQ(Dispatch("/\r\nx", std::nullopt).status, 404);
  EXPECT_NE(LogText().find("[127.0.0.1:40000 /%0D%0Ax] not handled\r\n"), std::string::npos);
}

// A line's text is formatted on the stack up to a size; a longer one must come out whole too.
TEST_F(ServerTest, LongRequestLinesAreLoggedWhole) {
  for (size_t length : {size_t{900}, size_t{1000}, size_t{1100}, size_t{70000}}) {
    SCOPED_TRACE(length);
    // One byte longer than length so the path is '/' followed by length 'p' characters. The
    // lengths fall below, around and far above the stack size.
    std::string document(length + 1, 'p');
    document[0] = '/';
    EXPECT_EQ(Dispatch(document, std::string("<body/>")).status, 404);
    const std::string tag = "[127.0.0.1:40000 " + document + "]";
    const std::string log = LogText();
    EXPECT_NE(log.find(tag + " enter  <body/>\r\n"), std::string::npos);
    EXPECT_NE(log.find(tag + " not handled\r\n"), std::string::npos);
  }
}

// A connection whose watch registration waits until the test opens it: a poll held there is
// in progress (a device counts as waiting) but has not looked for a job yet.
class GatedConnection : public FakeConnection {
 public:
  // Blocks until Open is called, then registers as FakeConnection does. A poll held here counts as
  // in progress but has not yet looked for a job.
  http::PeerWatch WatchPeerClose(std::function<void()> on_close) override {
    {
      std::unique_lock lock(gate_mutex_);
      // The predicate covers spurious wake-ups and an Open that came before the wait.
      gate_.wait(lock, [this] { return open_; });
    }
    return FakeConnection::WatchPeerClose(std::move(on_close));
  }
  // Once opened the gate stays open, so later polls on this connection pass straight through.
  void Open() {
    std::lock_guard lock(gate_mutex_);
    open_ = true;
    gate_.notify_all();
  }

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool open_ = false;
};

// The host hanging up withdraws a job no device has taken. After the device takes the job, the
// host gets the unknown-result error instead. Either way a late result is only reported and the
// next command works.
TEST_F(ServerTest, HostLeavingEndsTheCommandAtEachStage) {
  enum class Stage { kBeforeAnyPoll, kPublished, kTaken };
  struct Case {
    const char* name;
    Stage stage;
    const char* error_text;
  };
  const Case cases[] = {
      {"before any poll", Stage::kBeforeAnyPoll, kCommandWithdrawn},
      {"published, no poll took it", Stage::kPublished, kCommandWithdrawn},
      {"after the device took it", Stage::kTaken, kUnknownAuthorisationResult},
  };
  const std::regex withdrawn_line(
      R"(\[SER\] +\[127\.0\.0\.1:40000 /TerminalXMLCall\] host gone, job (\{[0-9A-F-]+\}) withdrawn)");
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    FakeConnection host;
    GatedConnection device;
    std::future<http::Response> poll;
    // The gated poll is in progress but cannot take a job, so at kPublished the job stays
    // published and untaken.
    if (row.stage != Stage::kBeforeAnyPoll) {
      poll = Async("/getjob", std::nullopt, &device);
      ASSERT_TRUE(testing::WaitUntil([&] { return server_->PollsInProgressForTesting() == 1; }));
    }
    auto command = Async("/TerminalXMLCall", "<SALE task=\"s\"/>", &host);
    std::string id;
    if (row.stage == Stage::kPublished) id = WaitForPublishedJob();
    if (row.stage == Stage::kTaken) {
      // Opening the gate lets the held poll take the published job.
      device.Open();
      id = JobId(poll.get().body);
    }
    host.ClosePeer();
    const http::Response reply = command.get();
    EXPECT_NE(reply.body.find(std::string("errorText=\"") + row.error_text + "\""),
              std::string::npos)
        << reply.body;
    // Whatever the stage, no job remains published after the host leaves.
    EXPECT_EQ(server_->PeekJobId(), "");
    std::string log = LogText();
    if (row.stage == Stage::kTaken) {
      EXPECT_EQ(Count(log, "[ERR]  [127.0.0.1:40000 /TerminalXMLCall] host gone after the device "
                           "took job " + id + ": outcome unknown"),
                1u)
          << log;
    } else {
      std::smatch match;
      // The log grows across rounds, so the search starts at this round's last command entry.
      const std::string from_this_round = log.substr(log.rfind("/TerminalXMLCall] enter "));
      ASSERT_TRUE(std::regex_search(from_this_round, match, withdrawn_line)) << log;
      // At kBeforeAnyPoll the withdrawn job's id is known only from the log line.
      if (id.empty()) id = match[1];
      EXPECT_EQ(match[1], id);
    }
    // A result wait is logged only when a device was polling.
    EXPECT_EQ(Count(log, "wait result " + id), row.stage == Stage::kBeforeAnyPoll ? 0u : 1u);

    // The device's result for it comes too late and is recorded, once.
    http::Response stored = Dispatch("/putresult", "<result id=\"" + id + "\"><OK/></result>");
    EXPECT_EQ(stored.status, 200);
    EXPECT_TRUE(stored.body.empty());
    log = LogText();
    EXPECT_EQ(Count(log, "[ERR]  [127.0.0.1:40000 /putresult] result " + id +
                             " not delivered \r\n<OK/>"),
              1u)
        << log;

    // No poll receives the job any more, and the next command goes through.
    device.Open();  // a poll held at its start now looks for a job
    // At kPublished the earlier poll is still held and is now released. In the other stages it has
    // already finished or was never started, so a new one is made.
    if (row.stage != Stage::kPublished) poll = Async("/getjob", std::nullopt, &device);
    auto next = Async("/TerminalXMLCall", "<NEXT/>");
    const std::string next_id = JobId(poll.get().body);
    // The next command gets a new id, so the withdrawn job is not handed out again.
    EXPECT_NE(next_id, id);
    ASSERT_FALSE(next_id.empty());
    Dispatch("/putresult", "<result id=\"" + next_id + "\"><DONE/></result>");
    EXPECT_EQ(next.get().body, "\r\n<DONE/>");
  }
}

}  // namespace
}  // namespace quillet::bridge
