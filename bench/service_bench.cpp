// service_bench [--runs N] [--polls N] [--wait-linger] [--bin DIR]
//
// The service as a process, each figure beside an anchor from the same run:
//  1. Start and idle memory (N runs, medians): spawn to the first answered HTTP request for
//     quillet, for bare_relay (the same HTTP layer without log) and for nginx (one worker);
//     spawn to quillet's "started" log line, beside the floor of spawning /bin/true; resident
//     memory right after start (nginx: master and worker together).
//  2. Many waiting polls: quillet with N (1000) "/getjob" polls waiting, each on a connection of
//     its own: resident memory, one complete command cycle that every poll takes part in (each
//     receives the job), the time until the answered polls' sockets are released; then N polls
//     again that the clients give up (close): the time until the service has ended them all.
//     After each burst ends: the latency of 50 status-page requests back to back, then of one
//     request every 10 ms until 1.5 s have passed (the idle connection threads end meanwhile).
//     With --wait-linger also the time until the idle connection threads have ended.
// The service runs from copies in temporary folders (its log is written there). Every wait is
// bounded; processes and folders are removed on every way out.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "common/protocol.h"
#include "tools/client.h"

namespace {

namespace bench = quillet::bench;
using bench::Clock;
using quillet::tools::ClientConnection;

constexpr char kHost[] = "127.0.0.1";
// Upper bounds in ms: the first for a spawned server to answer, the second for each later wait,
// socket step or exchange that doesn't name its own bound.
constexpr int kStartTimeoutMs = 10000;
constexpr int kStepTimeoutMs = 20000;
// Markers counted in the service's log: one "started" line times the start, one "enter" line per
// poll that reached the handler, and one "given up" line per poll the client abandoned.
constexpr std::string_view kStartedLine = "started\r\n";
constexpr std::string_view kPollEnter = "/getjob] enter";
constexpr std::string_view kPollGivenUp = "poll given up";
// A poll's job id follows this marker in its body; the id is echoed back in the result element.
constexpr std::string_view kJobIdMarker = "<cmd id=\"";
// The host's reply passes only if it contains kReplyElement byte for byte, as it was put inside
// the result.
constexpr char kCommand[] =
    "<AUTHTRANSACTION amount=\"1250\" currency=\"978\" cardPresent=\"1\" receiptNumber=\"4711\"/>";
constexpr char kReplyElement[] =
    "<AUTHTRANSACTIONRESULT hardErrorCode=\"0\" softErrorCode=\"0\" errorText=\"\"/>";

// Turned into a config by Replace. The temp, pid and log paths stay inside the work folder.
// keepalive_timeout 0 disables keep-alive, so each probe's connection ends after its answer. With
// one worker, the measured memory is the master plus that worker.
constexpr char kNginxConfig[] =
    "worker_processes 1;\n"
    "daemon off;\n"
    "pid @PREFIX@/nginx.pid;\n"
    "error_log @PREFIX@/error.log warn;\n"
    "events { worker_connections 1024; }\n"
    "http {\n"
    "  access_log off;\n"
    "  keepalive_timeout 0;\n"
    "  client_body_temp_path @PREFIX@/body;\n"
    "  proxy_temp_path @PREFIX@/proxy;\n"
    "  fastcgi_temp_path @PREFIX@/fastcgi;\n"
    "  uwsgi_temp_path @PREFIX@/uwsgi;\n"
    "  scgi_temp_path @PREFIX@/scgi;\n"
    "  server { listen 127.0.0.1:@PORT@; location / { return 200 \"ok\"; } }\n"
    "}\n";

// A run or poll count of zero or less is rejected by ParseArguments; an empty bin_dir means the
// bench's own binary folder.
struct Arguments {
  int runs = 7;
  int polls = 1000;
  bool wait_linger = false;
  std::string bin_dir;
};

// Each search resumes after the inserted text, so a replacement that contains `what` is not
// scanned again: Replace("a@P@b@P@", "@P@", "/tmp") gives "a/tmpb/tmp".
std::string Replace(std::string text, std::string_view what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// True when a request to "/" on `port` gets any HTTP answer.
// Latencies, in ms, of status-page requests (each on a connection of its own) made right after
// many polls ended: `first` back to back, then one every 10 ms until `span_ms` have passed since
// `since`, which covers the wave of idle connection threads ending.
struct AfterBurst {
  std::vector<double> first_ms;
  std::vector<double> later_ms;
};

// The later phase is timed from `since`, not from this call, so time spent on the back-to-back
// requests counts toward span_ms. For example, if the first 50 take 100 ms in all, the later phase
// lasts about 1.4 s of the 1.5 s span.
AfterBurst MeasureAfterBurst(uint16_t port, int first, int span_ms, Clock::time_point since) {
  AfterBurst figures;
  auto one = [port] {
    const auto start = Clock::now();
    quillet::tools::RequestSpec http_request;
    // A non-200 answer throws, and main then ends the whole bench with status 1.
    if (quillet::tools::Exchange(kHost, port, http_request, kStepTimeoutMs).status != 200) {
      throw std::runtime_error("the status page did not answer 200 after the polls");
    }
    return bench::MicrosSince(start) / 1000;
  };
  for (int i = 0; i < first; ++i) figures.first_ms.push_back(one());
  // The check runs before each request, so one may start just under span_ms, and later_ms stays
  // empty if `since` already lies span_ms back.
  while (bench::MicrosSince(since) / 1000 < span_ms) {
    figures.later_ms.push_back(one());
    usleep(10000);
  }
  return figures;
}

void PrintAfterBurst(const char* what, const std::vector<double>& ms) {
  // An empty series prints no line; percentile 100 is the maximum.
  if (ms.empty()) return;
  std::printf("    %-44s p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu requests)\n", what,
              bench::Percentile(ms, 50), bench::Percentile(ms, 99),
              bench::Percentile(ms, 100), ms.size());
}

// Any status other than 0 counts, error statuses included. A refused connection, as before the
// server listens, throws and counts as no answer. Each try is bounded by 1 s.
bool Answers(uint16_t port) {
  try {
    quillet::tools::RequestSpec http_request;
    return quillet::tools::Exchange(kHost, port, http_request, 1000).status != 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Only builds the request text for kHost:port; it sends nothing.
std::string Post(const char* target, const std::string& body, uint16_t port) {
  return quillet::tools::BuildRequest(quillet::tools::XmlPost(target, body),
                                      std::string(kHost) + ":" + std::to_string(port));
}

// Each vector gains one entry per run. rss_kib holds VmRSS, which /proc reports in kB.
struct StartFigures {
  std::vector<double> ready_ms;
  std::vector<double> started_ms;  // quillet only
  std::vector<double> rss_kib;
};

// Spawns `argv`, then probes until the server answers (and, with `log_dir`, until the log shows
// "started"); records the times from the spawn and the resident memory of `pid` and its
// children right after.
void MeasureStart(const std::vector<std::string>& argv, uint16_t port, const std::string& out,
                  const std::string* log_dir, bool count_children, StartFigures& figures) {
  // The clock starts before the child is constructed, so the spawn itself is part of both figures.
  const auto spawn = Clock::now();
  bench::ChildProcess child(argv, out);
  double ready_ms = -1;
  // Without a log folder, 0 marks "started" as already met, so the wait needs only the HTTP answer
  // and *log_dir is never read; -1 means not seen yet.
  double started_ms = log_dir == nullptr ? 0 : -1;
  // Both checks share one predicate polled every 100 µs, and each time is taken at the first poll
  // that sees its condition. Resolution is therefore the interval plus the cost of the log read
  // and probe.
  const bool done = bench::WaitUntil(
      [&] {
        if (started_ms < 0 && bench::ReadLogs(*log_dir).find(kStartedLine) != std::string::npos) {
          started_ms = bench::MicrosSince(spawn) / 1000;
        }
        if (ready_ms < 0 && Answers(port)) ready_ms = bench::MicrosSince(spawn) / 1000;
        return ready_ms >= 0 && started_ms >= 0;
      },
      std::chrono::milliseconds(kStartTimeoutMs), std::chrono::microseconds(100));
  if (!done) throw std::runtime_error(argv[0] + " did not start; see " + out);
  // Memory is read right after both conditions hold, before the child is stopped. count_children
  // adds the VmRSS of each child that ChildrenOf reports, which for nginx is its worker.
  long rss = bench::ProcStatusField(child.pid(), "VmRSS");
  if (count_children) {
    for (pid_t worker : bench::ChildrenOf(child.pid())) {
      rss += bench::ProcStatusField(worker, "VmRSS");
    }
  }
  figures.ready_ms.push_back(ready_ms);
  if (log_dir != nullptr) figures.started_ms.push_back(started_ms);
  figures.rss_kib.push_back(static_cast<double>(rss));
  child.Stop(5000);
}

// Each run starts quillet, bare_relay and nginx in that order, each in a fresh temporary folder
// with a fresh port, then times the /bin/true floor. Only quillet runs from a copy inside its
// folder, where its log is read; bare_relay runs straight from `bin`. Each folder lives until its
// block ends, after MeasureStart has stopped the child.
void StartAndIdle(const Arguments& arguments, const std::string& bin) {
  StartFigures ours;
  StartFigures relay;
  StartFigures nginx;
  std::vector<double> floor_ms;
  for (int run = 0; run < arguments.runs; ++run) {
    {
      const bench::TempDir work_dir("quillet-bench");
      const std::string work = work_dir.path().string();
      const std::string exe = bench::CopyExecutable(bin + "/quillet", work);
      const uint16_t port = bench::FreeLoopbackPort();
      MeasureStart({exe, std::to_string(port)}, port, work + "/out", &work, false, ours);
    }
    {
      const bench::TempDir work_dir("quillet-bench");
      const std::string work = work_dir.path().string();
      const uint16_t port = bench::FreeLoopbackPort();
      MeasureStart({bin + "/bare_relay", std::to_string(port)}, port, work + "/out", nullptr, false,
                   relay);
    }
    {
      const bench::TempDir work_dir("quillet-bench");
      const std::string work = work_dir.path().string();
      const uint16_t port = bench::FreeLoopbackPort();
      const std::string config = work + "/nginx.conf";
      // The temporary stream is flushed and closed at the end of this statement, so the config is
      // complete before nginx is spawned.
      std::ofstream(config) << Replace(Replace(kNginxConfig, "@PREFIX@", work), "@PORT@",
                                       std::to_string(port));
      // The prefix, config and startup error log all point into the work folder.
      MeasureStart({"/usr/sbin/nginx", "-p", work, "-c", config, "-e", work + "/error.log"}, port,
                   work + "/out", nullptr, true, nginx);
    }
    {
      const auto spawn = Clock::now();
      // Its output goes to /dev/null, so the floor is spawn to exit with nothing else in the way.
      bench::ChildProcess floor({"/bin/true"}, "/dev/null");
      if (!floor.WaitExit(kStartTimeoutMs)) throw std::runtime_error("/bin/true did not end");
      floor_ms.push_back(bench::MicrosSince(spawn) / 1000);
    }
  }
  std::printf("start and idle memory: medians of %d runs each\n", arguments.runs);
  std::printf("  %-38s %10s %10s %8s   %s\n", "", "quillet", "nginx", "ratio", "bare_relay");
  const double ours_ready = bench::Median(ours.ready_ms);
  const double nginx_ready = bench::Median(nginx.ready_ms);
  // Ratios are nginx divided by quillet, taken from each side's median over the runs.
  std::printf("  %-38s %10.2f %10.2f %7.2fx   %.2f\n", "spawn -> first HTTP answer, ms", ours_ready,
              nginx_ready, nginx_ready / ours_ready, bench::Median(relay.ready_ms));
  const double ours_rss = bench::Median(ours.rss_kib);
  const double nginx_rss = bench::Median(nginx.rss_kib);
  std::printf("  %-38s %10.0f %10.0f %7.2fx   %.0f\n", "resident after start, KiB", ours_rss,
              nginx_rss, nginx_rss / ours_rss, bench::Median(relay.rss_kib));
  std::printf(
      "  (ratios are nginx / quillet: above 1 means quillet is faster or smaller; "
      "nginx = master + 1 worker)\n");
  std::printf("  %-38s %10.2f   floor (spawn /bin/true to exit): %.2f ms\n",
              "spawn -> \"started\" in the log, ms", bench::Median(ours.started_ms),
              bench::Median(floor_ms));
}

// Holds one open connection per poll. Each connection sends a complete GET for the job path and
// reads nothing, which leaves its poll waiting in the service. Open appends, and CloseAll empties
// the vector, so the same Poller serves both phases.
struct Poller {
  std::vector<ClientConnection> connections;

  void Open(int count, uint16_t port) {
    quillet::tools::RequestSpec http_request;
    http_request.target = quillet::protocol::kGetJobPath;
    const std::string request =
        quillet::tools::BuildRequest(http_request, std::string(kHost) + ":" + std::to_string(port));
    connections.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      connections.emplace_back(kHost, port, kStepTimeoutMs);
      connections.back().SendAll(request, kStepTimeoutMs);
    }
  }
  // Closing without reading is what the service sees as a client giving up in phase 2.
  void CloseAll() {
    for (ClientConnection& connection : connections) connection.Close();
    connections.clear();
  }
};

void ManyPolls(const Arguments& arguments, const std::string& bin) {
  const int polls = arguments.polls;
  // The limit is raised before the service is spawned, so the child inherits it. For example, 1000
  // polls give 2064 descriptors, enough for the poll sockets, the host connection and the probes.
  bench::RaiseFdLimit(static_cast<rlim_t>(polls) * 2 + 64);
  const bench::TempDir work_dir("quillet-bench");
  const std::string work = work_dir.path().string();
  const std::string exe = bench::CopyExecutable(bin + "/quillet", work);
  const uint16_t port = bench::FreeLoopbackPort();
  bench::ChildProcess service({exe, std::to_string(port)}, work + "/out");
  const pid_t pid = service.pid();
  if (!bench::WaitUntil([&] { return Answers(port); }, std::chrono::milliseconds(kStartTimeoutMs),
                        std::chrono::microseconds(1000))) {
    throw std::runtime_error("quillet did not start");
  }
  const std::string& dir = work;
  // Reads the whole log on each call; the counts are cumulative over both phases.
  auto logged = [&dir](std::string_view what) {
    return bench::CountOccurrences(bench::ReadLogs(dir), what);
  };
  // These baselines are the targets later: a phase counts as released once descriptors fall back
  // to idle_fds.
  const long idle_threads = bench::ProcStatusField(pid, "Threads");
  const long idle_fds = bench::CountFds(pid);
  const long idle_rss = bench::ProcStatusField(pid, "VmRSS");

  // Phase 1: polls waiting, then one cycle that every poll takes part in.
  Poller poller;
  auto open_start = Clock::now();
  poller.Open(polls, port);
  // The wait is for each poll to enter the handler, not just to connect, so open_ms covers
  // connecting, sending and arrival.
  if (!bench::WaitUntil([&] { return logged(kPollEnter) >= static_cast<size_t>(polls); },
                        std::chrono::milliseconds(kStepTimeoutMs),
                        std::chrono::microseconds(5000))) {
    throw std::runtime_error("the polls did not all arrive");
  }
  const double open_ms = bench::MicrosSince(open_start) / 1000;
  const long waiting_threads = bench::ProcStatusField(pid, "Threads");
  const long waiting_rss = bench::ProcStatusField(pid, "VmRSS");

  const auto cycle_start = Clock::now();
  // The host's command is posted only once every poll waits; its answer is read after the result
  // is put.
  ClientConnection host(kHost, port, kStepTimeoutMs);
  host.SendAll(Post(quillet::protocol::kTerminalXMLCallPath, kCommand, port), kStepTimeoutMs);
  std::string job_id;
  // The polls are read in order. The first poll's id is the reference, and any poll without a 200
  // status, without a marker or with a different id throws.
  for (ClientConnection& poll : poller.connections) {
    const quillet::tools::Reply job = quillet::tools::ParseReply(poll.ReadToEnd(kStepTimeoutMs));
    const size_t at = job.body.find(kJobIdMarker);
    if (job.status != 200 || at == std::string::npos) {
      throw std::runtime_error("a poll got no job: " + std::to_string(job.status));
    }
    // Takes the 38 characters after the marker; whether a closing quote follows is not checked.
    const std::string id = job.body.substr(at + kJobIdMarker.size(), 38);
    if (job_id.empty()) job_id = id;
    if (id != job_id) throw std::runtime_error("polls got different jobs");
  }
  const double delivered_ms = bench::MicrosSince(cycle_start) / 1000;
  // The result goes out on a connection of its own while the host connection stays open.
  const std::string result = "<result id=\"" + job_id + "\">" + kReplyElement + "</result>";
  quillet::tools::Reply put = quillet::tools::ParseReply(quillet::tools::ExchangeRaw(
      kHost, port, Post(quillet::protocol::kPutResultPath, result, port), kStepTimeoutMs));
  const quillet::tools::Reply reply = quillet::tools::ParseReply(host.ReadToEnd(kStepTimeoutMs));
  const double cycle_ms = bench::MicrosSince(cycle_start) / 1000;
  // Checked after both times are taken, so the checks add nothing to the figures.
  if (put.status != 200 || reply.status != 200 ||
      reply.body.find(kReplyElement) == std::string::npos) {
    throw std::runtime_error("the cycle failed: " + reply.body);
  }
  host.Close();
  poller.CloseAll();
  auto released_start = Clock::now();
  // Missing the 5 s bound is printed, not thrown, and the bench goes on.
  const bool released =
      bench::WaitUntil([&] { return bench::CountFds(pid) <= idle_fds; },
                       std::chrono::milliseconds(5000), std::chrono::microseconds(500));
  const double released_ms = bench::MicrosSince(released_start) / 1000;
  // The 1.5 s span counts from the moment the clients closed, not from when the sockets were
  // released.
  const AfterBurst after_answered = MeasureAfterBurst(port, 50, 1500, released_start);

  // Phase 2: polls waiting again (the connection threads are reused), then given up.
  poller.Open(polls, port);
  // The target is 2 * polls because the "enter" count includes the first phase.
  if (!bench::WaitUntil([&] { return logged(kPollEnter) >= static_cast<size_t>(2 * polls); },
                        std::chrono::milliseconds(kStepTimeoutMs),
                        std::chrono::microseconds(5000))) {
    throw std::runtime_error("the second polls did not all arrive");
  }
  const long again_threads = bench::ProcStatusField(pid, "Threads");
  const long again_rss = bench::ProcStatusField(pid, "VmRSS");
  const auto give_up_start = Clock::now();
  poller.CloseAll();
  // Ends only when descriptors are back at the idle count and the log holds `polls` "given up"
  // lines. A timeout is printed, not thrown.
  const bool ended = bench::WaitUntil(
      [&] {
        return bench::CountFds(pid) <= idle_fds &&
               logged(kPollGivenUp) >= static_cast<size_t>(polls);
      },
      std::chrono::milliseconds(10000), std::chrono::microseconds(1000));
  const double ended_ms = bench::MicrosSince(give_up_start) / 1000;
  const long after_threads = bench::ProcStatusField(pid, "Threads");
  const long after_rss = bench::ProcStatusField(pid, "VmRSS");
  // Here the span starts after the polls have ended, unlike in phase 1.
  const AfterBurst after_given_up = MeasureAfterBurst(port, 50, 1500, Clock::now());

  std::printf("%d waiting polls (quillet; idle before: %ld threads, %ld descriptors, %ld KiB)\n",
              polls, idle_threads, idle_fds, idle_rss);
  std::printf("  all polls in after %.1f ms: %ld threads, resident %ld KiB (%.1f MiB)\n", open_ms,
              waiting_threads, waiting_rss, static_cast<double>(waiting_rss) / 1024);
  std::printf(
      "  one cycle with every poll taking the job: %.1f ms (jobs delivered to all "
      "%d after %.1f ms)\n",
      cycle_ms, polls, delivered_ms);
  std::printf("  answered polls' sockets released %s %.1f ms after the clients closed\n",
              released ? "within" : "NOT within", released_ms);
  std::printf("  status page right after the answered polls closed:\n");
  PrintAfterBurst("first 50 requests, back to back:", after_answered.first_ms);
  PrintAfterBurst("then one each 10 ms, to 1.5 s after:", after_answered.later_ms);
  std::printf("  again %d polls (threads reused): %ld threads, resident %ld KiB (%.1f MiB)\n",
              polls, again_threads, again_rss, static_cast<double>(again_rss) / 1024);
  std::printf(
      "  clients gave up: all polls ended and sockets released %s %.1f ms; then %ld "
      "threads (idle ones linger), resident %ld KiB\n",
      ended ? "within" : "NOT within", ended_ms, after_threads, after_rss);
  std::printf("  status page once the given-up polls had ended:\n");
  PrintAfterBurst("first 50 requests, back to back:", after_given_up.first_ms);
  PrintAfterBurst("then one each 10 ms, to 1.5 s after:", after_given_up.later_ms);
  // Polls the thread count every 50 ms, for up to 75 s, until it is back at the idle count taken
  // before phase 1.
  if (arguments.wait_linger) {
    const auto linger_start = Clock::now();
    const bool back =
        bench::WaitUntil([&] { return bench::ProcStatusField(pid, "Threads") <= idle_threads; },
                         std::chrono::milliseconds(75000), std::chrono::microseconds(50000));
    std::printf("  idle connection threads ended %s %.1f s\n", back ? "within" : "NOT within",
                bench::MicrosSince(linger_start) / 1e6);
  }
  // A nonzero stop result is only reported; the bench still returns 0.
  if (service.Stop(5000) != 0) std::printf("  quillet did not end cleanly on SIGTERM\n");
}

// --wait-linger takes no value; every other option consumes the next argument, and a missing value
// or an unknown option fails. atoi turns a non-number into 0, which the final check rejects. A
// repeated option keeps its last value.
bool ParseArguments(int argc, char** argv, Arguments& arguments) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--wait-linger") {
      arguments.wait_linger = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (option == "--runs") {
      arguments.runs = std::atoi(value);
    } else if (option == "--polls") {
      arguments.polls = std::atoi(value);
    } else if (option == "--bin") {
      arguments.bin_dir = value;
    } else {
      return false;
    }
  }
  return arguments.runs > 0 && arguments.polls > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (!ParseArguments(argc, argv, arguments)) {
    std::fprintf(stderr,
                 "usage: service_bench [--runs N] [--polls N] [--wait-linger] [--bin DIR]\n");
    return 2;
  }
  // With SIGPIPE ignored, a write to a connection the service has already closed returns an error
  // instead of ending the bench.
  signal(SIGPIPE, SIG_IGN);
  try {
    // Without --bin, the folder of the bench's own binary is used.
    const std::string bin = arguments.bin_dir.empty() ? bench::OwnBinDir() : arguments.bin_dir;
    StartAndIdle(arguments, bin);
    ManyPolls(arguments, bin);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "service_bench: %s\n", error.what());
    return 1;
  }
}
