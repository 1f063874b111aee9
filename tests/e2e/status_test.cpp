// The live status of the running service: "/status.json" in each state of the exchange and
// its counters, and "/status" as headless Chromium renders it.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace quillet::e2e {
namespace {

using nlohmann::json;

// A command that only a device answers: while it waits, the status shows host_waiting.
constexpr char kSale[] = "<SALE task=\"sale\" amount=\"100\"><Order id=\"7\"/></SALE>";
// A result with no error codes; the waiting command's reply is "\r\n" followed by this text.
constexpr char kApproved[] =
    "<AUTHTRANSACTIONRESULT hardErrorCode=\"0\" softErrorCode=\"0\" errorText=\"\"/>";
// Answered by the service itself; later commands wait a second for a device.
constexpr char kInitLocalShortConnect[] =
    "<AUTHINIT><xmlConfig ProtocolVersion=\"1\"><Parameters><InitTimeout>0</InitTimeout>"
    "<ConnTimeout>1</ConnTimeout></Parameters></xmlConfig></AUTHINIT>";
// ISO 8601 with milliseconds and the offset from UTC.
const std::regex kIsoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");

tools::RequestSpec Get(std::string target) {
  tools::RequestSpec request;
  request.target = std::move(target);
  return request;
}

// A request sent on its own connection and not answered yet (a command or a poll that waits).
struct Pending {
  // Kept open: closing it is how a test makes the host or the poll leave.
  tools::ClientConnection connection;
  // The name under which the service logs this request, used to find its log lines.
  std::string tag;

  // Reads until the service closes the connection, then parses the whole reply.
  tools::Reply Finish() { return tools::ParseReply(connection.ReadToEnd(kRequestTimeoutMs)); }
};

// Returns as soon as the request is sent, so the test can look at the status while the request
// still waits; the tag is taken from the open connection before sending.
Pending Send(const QuilletRun& run, const tools::RequestSpec& request) {
  tools::ClientConnection connection(kLoopback, run.port(), kRequestTimeoutMs);
  std::string tag = TagOf(connection, kLoopback, request.target);
  connection.SendAll(tools::BuildRequest(request, connection.host_header()), kRequestTimeoutMs);
  return {std::move(connection), std::move(tag)};
}

// A wrong status or content type is recorded but does not stop the test; a body that is not JSON
// throws and fails it.
json Status(const QuilletRun& run) {
  const tools::Reply reply = run.Request(Get("/status.json"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.FindHeader("Content-Type"), "application/json");
  return json::parse(reply.body);  // throws (and fails the test) on anything but JSON
}

// Asks for the status until `ready` holds for it (bounded); the last status read.
json WaitForStatus(const QuilletRun& run, const std::function<bool(const json&)>& ready) {
  // The status is read once before the first check, so a status is returned even when the deadline
  // has already passed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  json status = Status(run);
  while (!ready(status) && std::chrono::steady_clock::now() < end) {
    // A 10 ms pause between reads.
    poll(nullptr, 0, 10);
    status = Status(run);
  }
  // On timeout, the last status is printed indented with 2 spaces.
  EXPECT_TRUE(ready(status)) << status.dump(2);
  return status;
}

std::string PollFrom(const Pending& poll) {
  return std::string(kLoopback) + ":" + std::to_string(poll.connection.local_port());
}

// One service per test: started in SetUp and required to stop with exit code 0 in TearDown.
class StatusJsonTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(run_.StartListening(), 0); }
  void TearDown() override { EXPECT_EQ(run_.Stop(), 0); }

  QuilletRun run_;
};

TEST_F(StatusJsonTest, IdleServiceShowsItsSettingsAndAHealthyLog) {
  const TaggedReply got = RequestWithTag(run_, Get("/status.json"), "/status.json");
  ASSERT_EQ(got.reply.status, 200);
  const json status = json::parse(got.reply.body);
  EXPECT_EQ(status["version"], QUILLET_VERSION);
  EXPECT_EQ(status["port"], run_.port());
  EXPECT_TRUE(std::regex_match(status["started_at"].get<std::string>(), kIsoTime)) << status;
  EXPECT_GE(status["uptime_s"].get<int64_t>(), 0);
  EXPECT_EQ(status["device"],
            json::parse(R"({"polling": false, "polls_waiting": 0, "last_poll_at": null,
                            "last_poll_from": null})"));
  EXPECT_TRUE(status["job"].is_null());
  EXPECT_EQ(status["host_waiting"], false);
  // The defaults, in milliseconds, before any AUTHINIT changes them.
  EXPECT_EQ(status["timeouts_ms"], json::parse(R"({"conn": 20000, "auth": 0, "init": 30000})"));
  for (const auto& [name, count] : status["counters"].items()) {
    EXPECT_EQ(count, 0) << name;
  }
  EXPECT_EQ(status["counters"].size(), 7u);
  // The log file named is the one the service writes.
  const std::filesystem::path file = status["log"]["file"].get<std::string>();
  // The log file must sit in the run's folder and exist.
  EXPECT_EQ(file.parent_path(), run_.folder());
  EXPECT_TRUE(std::filesystem::exists(file)) << file;
  EXPECT_EQ(status["log"]["write_failed"], false);
  EXPECT_EQ(status["log"]["error_text"], "");
  EXPECT_EQ(status["log"]["dropped_lines"], 0);

  // Logged like every request.
  ASSERT_TRUE(run_.WaitForLog(got.tag + " leave")) << run_.LogContent();
  const std::vector<std::string> texts = Texts(run_.Lines());
  EXPECT_GE(FindText(texts, got.tag + " enter "), 0);
  // -1 means not found: the request's leave line carries no "xml".
  EXPECT_EQ(FindText(texts, got.tag + " leave xml"), -1);
}

TEST_F(StatusJsonTest, FollowsACommandFromHostWaitingToDeviceHoldingTheJob) {
  Pending command = Send(run_, tools::XmlPost("/TerminalXMLCall", kSale));
  json status = WaitForStatus(run_, [](const json& s) { return s["host_waiting"] == true; });
  EXPECT_TRUE(status["job"].is_null()) << "no device polls: nothing is published";
  EXPECT_EQ(status["device"]["polling"], false);
  EXPECT_EQ(status["counters"]["commands"], 1);

  Pending poll = Send(run_, Get("/getjob"));
  const tools::Reply job = poll.Finish();
  ASSERT_EQ(job.status, 200);
  // A body without the id gives "", which fails the IsJobId assert instead of passing an empty id
  // on.
  const std::string id = Between(job.body, "<cmd id=\"", "\">").value_or("");
  ASSERT_TRUE(IsJobId(id)) << job.body;

  status = Status(run_);
  EXPECT_EQ(status["job"]["id"], id);
  EXPECT_EQ(status["job"]["fetched"], true);
  EXPECT_TRUE(std::regex_match(status["job"]["published_at"].get<std::string>(), kIsoTime));
  EXPECT_EQ(status["host_waiting"], true);
  EXPECT_EQ(status["device"]["polling"], false);
  EXPECT_EQ(status["device"]["last_poll_from"], PollFrom(poll));
  EXPECT_TRUE(std::regex_match(status["device"]["last_poll_at"].get<std::string>(), kIsoTime));
  // The times are compared as strings, which orders them by time only while both carry the same
  // offset from UTC.
  EXPECT_LE(status["device"]["last_poll_at"].get<std::string>(),
            status["job"]["published_at"].get<std::string>())
      << "the poll came first";

  const tools::Reply put = run_.Request(tools::XmlPost(
      "/putresult", "<result id=\"" + id + "\">" + std::string(kApproved) + "</result>"));
  ASSERT_EQ(put.status, 200);
  // The device's result reaches the waiting host unchanged, after "\r\n".
  EXPECT_EQ(command.Finish().body, std::string("\r\n") + kApproved);
  // The status may still show the host waiting just after its reply was read, so the test waits
  // for it to clear.
  status = WaitForStatus(run_, [](const json& s) { return s["host_waiting"] == false; });
  EXPECT_TRUE(status["job"].is_null());
  EXPECT_EQ(status["counters"]["device_replies"], 1);
  EXPECT_EQ(status["counters"]["results_not_delivered"], 0);
}

TEST_F(StatusJsonTest, WaitingPollsShowTheDeviceAsPolling) {
  Pending first = Send(run_, Get("/getjob"));
  Pending second = Send(run_, Get("/getjob"));
  json status =
      WaitForStatus(run_, [](const json& s) { return s["device"]["polls_waiting"] == 2; });
  EXPECT_EQ(status["device"]["polling"], true);
  EXPECT_TRUE(status["job"].is_null());

  // The addresses are taken while the connections are still open.
  const std::string first_from = PollFrom(first);
  const std::string second_from = PollFrom(second);
  first.connection.Close();
  second.connection.Close();
  status = WaitForStatus(run_, [](const json& s) { return s["device"]["polling"] == false; });
  EXPECT_EQ(status["device"]["polls_waiting"], 0);
  const std::string from = status["device"]["last_poll_from"];
  // Either poll may have been the last one recorded.
  EXPECT_TRUE(from == first_from || from == second_from) << from;
  EXPECT_EQ(status["counters"]["polls_given_up"], 2);
}

// The expected counters follow the steps: five commands on /TerminalXMLCall (the withdrawn sale,
// AUTHINIT, AUTHDONE, the sale that times out, the empty one), two local replies, one undelivered
// result (id X), one host gone and one poll given up.
TEST_F(StatusJsonTest, CountersCountEachWayACommandOrResultEnds) {
  // A host that leaves before a device polled: its job is withdrawn.
  {
    Pending command = Send(run_, tools::XmlPost("/TerminalXMLCall", kSale));
    WaitForStatus(run_, [](const json& s) { return s["host_waiting"] == true; });
    command.connection.Close();
    ASSERT_TRUE(run_.WaitForLog(command.tag + " host gone")) << run_.LogContent();
  }
  // A poll given up.
  {
    Pending poll = Send(run_, Get("/getjob"));
    ASSERT_TRUE(run_.WaitForLog(poll.tag + " enter ")) << run_.LogContent();
    poll.connection.Close();
    ASSERT_TRUE(run_.WaitForLog(poll.tag + " poll given up")) << run_.LogContent();
    // The line is written just before the poll ends: a command sent in between would still see
    // a device polling and wait for a result that no device fetches.
    WaitForStatus(run_, [](const json& s) { return s["device"]["polls_waiting"] == 0; });
  }
  // A result that no command waits for.
  EXPECT_EQ(run_.Request(tools::XmlPost("/putresult", "<result id=\"X\"><A/></result>")).status,
            200);
  // Answered without the device: AUTHINIT (which also shortens the connection wait), AUTHDONE.
  EXPECT_EQ(run_.Request(tools::XmlPost("/TerminalXMLCall", kInitLocalShortConnect)).status, 200);
  EXPECT_EQ(run_.Request(tools::XmlPost("/TerminalXMLCall", "<AUTHDONE/>")).body, "<AUTHDONE/>");
  // No device within the connection wait: an error reply.
  EXPECT_NE(
      run_.Request(tools::XmlPost("/TerminalXMLCall", kSale)).body.find("softErrorCode=\"2\""),
      std::string::npos);
  // A malformed command: counted as a command, answered 500 (not an error reply).
  EXPECT_EQ(run_.Request(tools::XmlPost("/TerminalXMLCall", "")).status, 500);

  // Waits for the last command to be off the books before the counters are compared.
  const json status = WaitForStatus(run_, [](const json& s) { return !s["host_waiting"]; });
  EXPECT_EQ(status["counters"], json::parse(R"({
      "commands": 5, "device_replies": 0, "local_replies": 2, "error_replies": 2,
      "results_not_delivered": 1, "hosts_gone": 1, "polls_given_up": 1})"));
  // The AUTHINIT sent above set these: ConnTimeout 1 (seconds) gives conn 1000 ms, and InitTimeout
  // 0 gives init 0.
  EXPECT_EQ(status["timeouts_ms"], json::parse(R"({"conn": 1000, "auth": 0, "init": 0})"));
}

// ---- "/status" in a browser ----

// Chromium's path, empty when it is not installed.
std::string FindChromium() {
  // Without PATH, the usual system folders are searched.
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  for (const char* name : {"chromium", "chromium-browser"}) {
    size_t begin = 0;
    while (begin <= folders.size()) {
      size_t end = folders.find(':', begin);
      if (end == std::string::npos) end = folders.size();
      const std::string candidate = folders.substr(begin, end - begin) + "/" + name;
      // The file must exist and be executable by this process.
      if (end > begin && access(candidate.c_str(), X_OK) == 0) return candidate;
      begin = end + 1;
    }
  }
  return {};
}

// The browser window's size; the screenshot's PNG header must show exactly these numbers.
constexpr int kBrowserTimeoutMs = 90000;
constexpr int kWindowWidth = 900;
constexpr int kWindowHeight = 700;

// The page's text as a reader sees it: tags and the head left out, runs of white space as one
// blank, entities of the escaped characters decoded.
std::string VisibleText(std::string dom) {
  // Everything before the body, head and title included, is dropped; a page without a body gives
  // "".
  const size_t body = dom.find("<body");
  dom = body == std::string::npos ? std::string() : dom.substr(body);
  // Tags other than the inline ones (span, a) separate words.
  std::string text;
  size_t at = 0;
  while (at < dom.size()) {
    if (dom[at] != '<') {
      // Every white-space character becomes a blank; runs of blanks are merged at the end.
      text += std::isspace(static_cast<unsigned char>(dom[at])) ? ' ' : dom[at];
      ++at;
      continue;
    }
    const size_t end = dom.find('>', at);
    // An unclosed tag ends the text there.
    if (end == std::string::npos) break;
    static const std::regex kInline("</?(span|a)\\b.*");
    // Inline tags add nothing, so "Job <span>none</span>" reads "Job none"; any other tag adds a
    // blank, so "</td><td>" separates two cells.
    if (!std::regex_match(dom.substr(at, end - at), kInline)) text += ' ';
    at = end + 1;
  }
  for (const auto& [entity, plain] : std::vector<std::pair<std::string, std::string>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
    // Moving past the replacement decodes each entity once: "&amp;lt;" becomes "&lt;", not "<".
    for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at)) {
      text.replace(at, entity.size(), plain);
      at += plain.size();
    }
  }
  // "Job   none" becomes "Job none", so that patterns can use single blanks.
  text = std::regex_replace(text, std::regex(" +"), " ");
  return text;
}

// The page as Chromium printed it, its visible text, and the screenshot's bytes ("" when none was
// written).
struct Rendered {
  std::string dom;
  std::string text;
  std::string png;
};

// Without Chromium every test is skipped before the service starts, which is why TearDown stops
// the service only when chromium_ is set.
class StatusPageBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = FindChromium();
    if (chromium_.empty()) {
      GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it): the status "
                      "page was not rendered in a browser";
    }
    ASSERT_NE(run_.StartListening(), 0);
  }
  void TearDown() override {
    if (!chromium_.empty()) {
      EXPECT_EQ(run_.Stop(), 0);
    }
  }

  // Loads "/status" in headless Chromium (a profile of its own, nothing fetched but the page)
  // and gives the DOM after loading and a screenshot. QUILLET_SCREENSHOT_DIR, when set, keeps
  // the screenshot there as <name>.png.
  Rendered Render(const std::string& name) {
    // A folder per render, so that no two renders share a browser profile or a screenshot.
    const std::filesystem::path folder = run_.folder() / ("browser-" + name);
    std::filesystem::create_directories(folder / "profile");
    const std::filesystem::path png = folder / "page.png";
    ChildProcess browser(
        chromium_,
        {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--hide-scrollbars", "--user-data-dir=" + (folder / "profile").string(),
         "--window-size=" + std::to_string(kWindowWidth) + "," + std::to_string(kWindowHeight),
         "--screenshot=" + png.string(), "--dump-dom",
         "http://127.0.0.1:" + std::to_string(run_.port()) + "/status"},
        folder, "chromium");
    const std::optional<int> code = browser.WaitExit(kBrowserTimeoutMs);
    EXPECT_EQ(code, 0) << browser.Stderr();
    Rendered rendered;
    rendered.dom = browser.Stdout();
    rendered.text = VisibleText(rendered.dom);
    // When no screenshot was written, png stays empty and the size assert in ExpectPageShape
    // fails.
    if (std::filesystem::exists(png)) rendered.png = ReadFile(png);
    const char* keep = std::getenv("QUILLET_SCREENSHOT_DIR");
    // An empty value counts as unset.
    if (keep != nullptr && *keep != '\0' && std::filesystem::exists(png)) {
      std::filesystem::create_directories(keep);
      std::filesystem::copy_file(png, std::filesystem::path(keep) / (name + ".png"),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    // Every render is checked for the page's title and shape, whatever the test then expects of
    // its text.
    ExpectPageShape(rendered);
    return rendered;
  }

  static void ExpectPageShape(const Rendered& page) {
    EXPECT_NE(page.dom.find("<title>Quillet status</title>"), std::string::npos) << page.dom;
    EXPECT_NE(page.text.find("Quillet status Device "), std::string::npos) << page.text;
    // A PNG of the window's width and height (signature, then IHDR's big-endian numbers).
    ASSERT_GT(page.png.size(), 24u);
    // The PNG signature.
    EXPECT_EQ(page.png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Reads four bytes as a big-endian number, so 00 00 03 84 gives 900; width sits at byte 16 and
    // height at byte 20 (8 bytes of signature, then 4 of chunk length and 4 of "IHDR").
    auto number_at = [&](size_t at) {
      uint32_t value = 0;
      for (size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(page.png[at + i]);
      return value;
    };
    EXPECT_EQ(number_at(16), static_cast<uint32_t>(kWindowWidth));
    EXPECT_EQ(number_at(20), static_cast<uint32_t>(kWindowHeight));
  }

  // Each pattern is a regex that must match somewhere in the page's visible text.
  static void ExpectText(const Rendered& page, const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns) {
      EXPECT_TRUE(std::regex_search(page.text, std::regex(pattern)))
          << "missing /" << pattern << "/ in: " << page.text;
    }
  }

  // Empty when Chromium was not found, which marks the test as skipped.
  std::string chromium_;
  QuilletRun run_;
};

TEST_F(StatusPageBrowserTest, ShowsIdleHostWaitingAndDeviceHoldingAJob) {
  ExpectText(Render("idle"),
             {"Device absent no poll since start Job none Host no command waiting ",
              "Time-outs connection 20 s, result no limit, AUTHINIT 30 s ",
              "Log .*quillet_0_\\d{4}-\\d\\d-\\d\\d\\.log writing ",
              "Service version " QUILLET_VERSION ", port " + std::to_string(run_.port()),
              "Commands 0 Device replies 0 ", "reloads every 2 s"});

  Pending command = Send(run_, tools::XmlPost("/TerminalXMLCall", kSale));
  WaitForStatus(run_, [](const json& s) { return s["host_waiting"] == true; });
  ExpectText(Render("host-waiting"), {"Device absent no poll since start Job none ",
                                      "Host a command waits for its reply ", "Commands 1 "});

  Pending poll = Send(run_, Get("/getjob"));
  const tools::Reply job = poll.Finish();
  ASSERT_EQ(job.status, 200);
  const std::string id = Between(job.body, "<cmd id=\"", "\">").value_or("");
  ASSERT_TRUE(IsJobId(id)) << job.body;
  const std::string from = PollFrom(poll);
  // The id goes into the pattern with a backslash before its first character and its last
  // character written as an escaped brace.
  ExpectText(Render("device-holds-job"),
             {"Device present, working on the job last poll \\d+ s ago from " + from + " ",
              "Job \\" + id.substr(0, id.size() - 1) +
                  "\\} published \\d+ s ago, taken by the "
                  "device ",
              "Host a command waits for its reply "});

  // The device answers: the page returns to no job, with the reply counted.
  ASSERT_EQ(run_.Request(tools::XmlPost("/putresult", "<result id=\"" + id + "\">" +
                                                          std::string(kApproved) + "</result>"))
                .status,
            200);
  // The host's command ends once the device's result is in.
  EXPECT_EQ(command.Finish().status, 200);
  WaitForStatus(run_, [](const json& s) { return s["host_waiting"] == false; });
  // The poll's origin stays on the page after the job is gone; only the job and the counters
  // change.
  ExpectText(Render("after-reply"), {"Device absent last poll \\d+ s ago from " + from + " ",
                                     "Job none ", "Device replies 1 "});
}

}  // namespace
}  // namespace quillet::e2e
