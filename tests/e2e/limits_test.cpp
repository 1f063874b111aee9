// The service under hostile or unlucky peers, over real sockets: each body held once, the
// budget for bodies in flight, the connection cap from the open-file limit, a burst of
// thousands of waiting polls, and the stack that the deepest request needs.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/wait.h"

namespace quillet::e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kBodyBound = 64 * kMiB;    // the largest body the service takes
constexpr uint64_t kBodyBudget = 512 * kMiB;  // bodies held at once
constexpr int kStackBytes = 256 * 1024;       // a connection thread's stack

// A field of /proc/<pid>/status in bytes ("VmHWM", "VmRSS"); 0 when absent.
uint64_t ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// The most that any connection thread's stack has touched: the resident size of the largest
// 256 KiB stack mapping (glibc maps the guard page apart).
uint64_t DeepestStackTouch(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  bool stack = false;
  uint64_t deepest = 0;
  while (std::getline(in, line)) {
    unsigned long long begin = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &begin, &end, perms) == 3) {
      // A mapping's first line; the fields that follow it are "Name:  value" lines.
      stack = std::string_view(perms) == "rw-p" && end - begin == kStackBytes;
    } else if (stack && line.rfind("Rss:", 0) == 0) {
      deepest = std::max<uint64_t>(deepest, std::stoull(line.substr(4)) * 1024);
    }
  }
  return deepest;
}

// Reads until the service closes: the bytes and whether the close was orderly (no reset).
std::pair<std::string, bool> ReadToClose(tools::ClientConnection& connection) {
  std::string data;
  for (;;) {
    pollfd p{connection.fd(), POLLIN, 0};
    if (poll(&p, 1, kRequestTimeoutMs) <= 0) return {data, false};
    char buffer[4096];
    const ssize_t n = recv(connection.fd(), buffer, sizeof buffer, 0);
    if (n == 0) return {data, true};
    if (n < 0) return {data, false};
    data.append(buffer, static_cast<size_t>(n));
  }
}

std::string PostHead(const std::string& target, uint64_t length) {
  return "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Waits (bounded) until `pid` runs at most `threads` threads.
bool WaitForThreads(pid_t pid, int threads) {
  return testing::WaitUntil([&] { return CountProcEntries(pid, "task") <= threads; });
}

void RaiseOwnDescriptorLimit() {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

TEST(LimitsTest, ConcurrentUploadsHoldEachBodyOnce) {
  if (kSanitized) GTEST_SKIP() << "resident memory means nothing under a sanitizer";
  QuilletRun run;
  ASSERT_NE(run.StartListening(), 0);
  const pid_t pid = run.process().pid();
  constexpr int kUploads = 16;
  // Small enough that the log does not rotate (and pack a file) while the bodies go in.
  constexpr uint64_t kSize = 6 * kMiB;
  const std::string body(kSize, 'u');
  std::vector<std::future<int>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(std::async(std::launch::async, [&] {
      tools::ClientConnection connection(kLoopback, run.port(), kRequestTimeoutMs);
      connection.SendAll(PostHead("/nothing", kSize), kRequestTimeoutMs);
      connection.SendAll(body, 120000);
      return tools::ParseReply(connection.ReadToEnd(120000)).status;
    }));
  }
  for (auto& upload : uploads) EXPECT_EQ(upload.get(), 404);
  const uint64_t peak = ProcStatus(pid, "VmHWM");
  const uint64_t bound = kUploads * kSize * 5 / 4 + 32 * kMiB;
  std::cout << "peak resident " << peak / kMiB << " MiB for " << kUploads * kSize / kMiB
            << " MiB of bodies (bound " << bound / kMiB << " MiB)\n";
  EXPECT_LE(peak, bound);
  EXPECT_EQ(run.Stop(), 0);
}

TEST(LimitsTest, RefusedChunkedUploadRaisesMemoryByTheBodyBoundAtMost) {
  if (kSanitized) GTEST_SKIP() << "resident memory means nothing under a sanitizer";
  QuilletRun run;
  ASSERT_NE(run.StartListening(), 0);
  const pid_t pid = run.process().pid();
  const uint64_t before = ProcStatus(pid, "VmHWM");
  tools::ClientConnection connection(kLoopback, run.port(), kRequestTimeoutMs);
  connection.SendAll("POST /TerminalXMLCall HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                     kRequestTimeoutMs);
  const std::string chunk = "100000\r\n" + std::string(kMiB, 'c') + "\r\n";
  // Up to 1 GiB; the service stops keeping it at 64 MiB and drains the rest.
  for (int i = 0; i < 1024; ++i) {
    try {
      connection.SendAll(chunk, kRequestTimeoutMs);
    } catch (const std::exception&) {
      break;  // the service stopped draining: its reply is there to read
    }
  }
  const tools::Reply reply = tools::ParseReply(connection.ReadToEnd(kRequestTimeoutMs));
  EXPECT_EQ(reply.status, 413);
  const uint64_t rise = ProcStatus(pid, "VmHWM") - before;
  std::cout << "a refused 1 GiB chunked upload raised the peak by " << rise / kMiB << " MiB\n";
  EXPECT_LE(rise, kBodyBound + 8 * kMiB);
  EXPECT_EQ(run.Stop(), 0);
}

TEST(LimitsTest, BodyThatWouldPassTheBudgetGets503BeforeItIsSent) {
  QuilletRun run;
  ASSERT_NE(run.StartListening(), 0);
  // Eight uploads of the largest body fill the budget; none of them sends its body yet.
  auto hold = [&] {
    auto connection =
        std::make_unique<tools::ClientConnection>(kLoopback, run.port(), kRequestTimeoutMs);
    connection->SendAll(PostHead("/putresult", kBodyBound), kRequestTimeoutMs);
    return connection;
  };
  std::vector<std::unique_ptr<tools::ClientConnection>> holding;
  for (uint64_t held = 0; held + kBodyBound <= kBodyBudget; held += kBodyBound) {
    holding.push_back(hold());
  }
  // The service takes each declared body into the budget as it reads the head; a ninth is
  // refused once all eight are in (until then it is served: 404). On a busy machine a probe
  // may be read before the last upload's head and hold its small body just then: that upload
  // is refused instead, and is made again.
  tools::Reply refused;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    for (auto& connection : holding) {
      pollfd answered{connection->fd(), POLLIN, 0};
      if (poll(&answered, 1, 0) == 0) continue;
      auto [raw, orderly] = ReadToClose(*connection);
      ASSERT_EQ(tools::ParseReply(raw).status, 503) << raw;
      connection = hold();
    }
    tools::ClientConnection connection(kLoopback, run.port(), kRequestTimeoutMs);
    connection.SendAll(PostHead("/nothing", 1000) + std::string(1000, 'n'), kRequestTimeoutMs);
    auto [raw, orderly] = ReadToClose(connection);
    ASSERT_TRUE(orderly || !raw.empty());
    refused = tools::ParseReply(raw);
    if (refused.status == 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(refused.status, 503);
  EXPECT_EQ(refused.FindHeader("Retry-After"), "1");
  EXPECT_TRUE(run.WaitForLog("http: 503 to POST /nothing from 127.0.0.1:")) << run.LogContent();
  // Nothing else is disturbed: a request without a body is served meanwhile.
  tools::RequestSpec status_page;
  EXPECT_EQ(run.Request(status_page).status, 200);
  // One upload leaves: its share of the budget comes back and a body fits again.
  holding.pop_back();
  EXPECT_TRUE(run.WaitForLog("refused with 400"));
  tools::RequestSpec small;
  small.method = "POST";
  small.target = "/nothing";
  small.body = "fits";
  EXPECT_EQ(run.Request(small).status, 404);
  holding.clear();
  EXPECT_EQ(run.Stop(), 0);
}

TEST(LimitsTest, ConnectionsOverTheCapGet503NotAResetAndServiceResumes) {
  RaiseOwnDescriptorLimit();
  // The service with 256 descriptors: its cap is 256 less 80 kept for its own files and for
  // refusals.
  constexpr int kFiles = 256;
  constexpr int kCap = kFiles - 80;
  QuilletRun run;
  ChildProcess quillet("/usr/bin/prlimit",
                       {"--nofile=" + std::to_string(kFiles) + ":" + std::to_string(kFiles), "--",
                        (run.folder() / "quillet").string(), "0"},
                       run.folder(), "limited");
  ASSERT_TRUE(run.watch().WaitFor([&] { return run.CountLines("listening on port ") > 0; },
                                  kStartTimeoutMs, quillet.pidfd()))
      << quillet.Stderr();
  uint16_t port = 0;
  for (const LogLine& line : run.Lines()) {
    if (line.text.starts_with("listening on port ")) port = std::stoi(line.text.substr(18));
  }
  ASSERT_NE(port, 0);

  std::vector<std::unique_ptr<tools::ClientConnection>> polls;
  for (int i = 0; i < kCap; ++i) {
    polls.push_back(std::make_unique<tools::ClientConnection>(kLoopback, port, kRequestTimeoutMs));
    polls.back()->SendAll("GET /getjob HTTP/1.1\r\n\r\n", kRequestTimeoutMs);
  }
  ASSERT_TRUE(run.watch().WaitFor([&] { return run.CountLines("/getjob] enter") >= kCap; },
                                  kStartTimeoutMs, quillet.pidfd()));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    tools::ClientConnection over(kLoopback, port, kRequestTimeoutMs);
    over.SendAll("GET /getjob HTTP/1.1\r\n\r\n", kRequestTimeoutMs);
    auto [raw, orderly] = ReadToClose(over);
    EXPECT_TRUE(orderly);
    const tools::Reply reply = tools::ParseReply(raw);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.FindHeader("Retry-After"), "1");
  }
  EXPECT_TRUE(run.watch().WaitFor(
      [&] {
        return run.CountLines("http: 503 to a connection over the limit of " +
                              std::to_string(kCap) + " open connections (") > 0;
      },
      kStartTimeoutMs, quillet.pidfd()))
      << run.LogContent().substr(0, 4000);

  polls.clear();
  ASSERT_TRUE(run.watch().WaitFor([&] { return run.CountLines("poll given up") >= kCap; },
                                  kStartTimeoutMs, quillet.pidfd()));
  const tools::Reply after =
      tools::Exchange(kLoopback, port, tools::RequestSpec{}, kRequestTimeoutMs);
  EXPECT_EQ(after.status, 200);
  quillet.Signal(SIGTERM);
  EXPECT_EQ(quillet.WaitExit(kExitTimeoutMs), 0);
}

TEST(LimitsTest, BurstOfWaitingPollsLeavesNothingBehind) {
  RaiseOwnDescriptorLimit();
  const int polls_count = kSanitized ? 500 : 5000;
  QuilletRun run;
  ASSERT_NE(run.StartListening(), 0);
  const pid_t pid = run.process().pid();
  const int threads_before = CountProcEntries(pid, "task");
  const uint64_t resident_before = ProcStatus(pid, "VmRSS");

  std::vector<std::unique_ptr<tools::ClientConnection>> polls;
  for (int i = 0; i < polls_count; ++i) {
    polls.push_back(
        std::make_unique<tools::ClientConnection>(kLoopback, run.port(), kRequestTimeoutMs));
    polls.back()->SendAll("GET /getjob HTTP/1.1\r\n\r\n", kRequestTimeoutMs);
  }
  ASSERT_TRUE(run.WaitForLog("/getjob] enter", polls_count, 120000));
  const uint64_t resident_polling = ProcStatus(pid, "VmRSS");
  std::cout << "resident per waiting poll: "
            << (resident_polling - resident_before) / 1024.0 / polls_count << " KiB\n";

  polls.clear();
  // The requests right after the burst are served (their latency is printed, not judged).
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run.Request(tools::RequestSpec{}).status, 200);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::cout << "first 50 requests after " << polls_count << " polls: median " << ms[25]
            << " ms, slowest " << ms.back() << " ms\n";
  // Every poll's thread ends; the service is back to its own threads.
  EXPECT_TRUE(WaitForThreads(pid, threads_before + 1))
      << CountProcEntries(pid, "task") << " threads, " << threads_before << " before";
  EXPECT_EQ(run.Stop(), 0);
}

TEST(LimitsTest, DeepestCommandLeavesHalfTheStackFree) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer gives threads larger stacks than asked";
#endif
  QuilletRun run;
  ASSERT_NE(run.StartListening(), 0);
  // Commands nested as deep as the reader takes, and one level deeper (refused), answered
  // by the service itself; then a poll that keeps the same thread (the most recently idled
  // one takes the next connection) waiting while its stack is looked at.
  auto nested = [](int depth) {
    std::string xml = "<AUTHDONE>";
    for (int i = 1; i < depth; ++i) xml += "<a x=\"1\">";
    for (int i = 1; i < depth; ++i) xml += "</a>";
    return xml + "</AUTHDONE>";
  };
  for (int depth : {1000, 1001}) {
    tools::RequestSpec command;
    command.method = "POST";
    command.target = "/TerminalXMLCall";
    command.body = nested(depth);
    EXPECT_EQ(run.Request(command).status, depth == 1000 ? 200 : 500) << depth;
  }
  tools::ClientConnection poll(kLoopback, run.port(), kRequestTimeoutMs);
  poll.SendAll("GET /getjob HTTP/1.1\r\n\r\n", kRequestTimeoutMs);
  ASSERT_TRUE(run.WaitForLog("/getjob] enter"));
  const uint64_t touched = DeepestStackTouch(run.process().pid());
  std::cout << "deepest connection stack: " << touched / 1024 << " KiB of " << kStackBytes / 1024
            << " KiB\n";
  EXPECT_GT(touched, 0u);
  EXPECT_LE(touched, static_cast<uint64_t>(kStackBytes) / 2);
  poll.Close();
  EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
}  // namespace quillet::e2e
