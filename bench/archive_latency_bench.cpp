// Status-page latency while the log archive step packs a 100 MiB rotated part under load,
// against the same requests on the idle service, in the same run. quillet runs from a copy in a
// temporary folder (its log is written there). First `--requests` GETs of "/" on the idle
// service (the anchor); then one loader posts `--body-kib` bodies to /putresult without pause
// (each is logged whole), the day file passes the 100 MiB rotation size and is renamed, and the
// same GETs are timed while that part exists, that is while it is being packed (the step
// deletes it once its archive is on disk). Each GET is a connection of its own, `--gap-ms`
// apart. Prints p50, p99 and max of both, their ratios, how many GETs fell inside the packing,
// and how long the part took to be packed.
// Usage: archive_latency_bench [--requests 200] [--body-kib 1024] [--gap-ms 5] [--bin DIR]

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/protocol.h"
#include "tools/client.h"

namespace {

namespace bench = quillet::bench;
namespace fs = std::filesystem;
using bench::Clock;

constexpr char kHost[] = "127.0.0.1";
constexpr int kStartTimeoutMs = 10000;
constexpr int kStepTimeoutMs = 20000;
constexpr int kRotationTimeoutMs = 120000;

struct Options {
  int requests = 200;
  int body_kib = 1024;
  int gap_ms = 5;
  std::string bin;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  options.bin = bench::OwnBinDir();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--requests") {
      options.requests = std::atoi(argv[i + 1]);
    } else if (name == "--body-kib") {
      options.body_kib = std::atoi(argv[i + 1]);
    } else if (name == "--gap-ms") {
      options.gap_ms = std::atoi(argv[i + 1]);
    } else if (name == "--bin") {
      options.bin = argv[i + 1];
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  if (options.requests < 1 || options.body_kib < 1 || options.gap_ms < 0) {
    throw std::runtime_error("bad option value");
  }
  return options;
}

// One GET of "/" on a connection of its own; its latency in ms.
double TimedStatusRequest(uint16_t port) {
  const auto start = Clock::now();
  const quillet::tools::Reply reply =
      quillet::tools::Exchange(kHost, port, quillet::tools::RequestSpec{}, kStepTimeoutMs);
  const double ms = bench::MicrosSince(start) / 1000;
  if (reply.status != 200) throw std::runtime_error("status page: " + std::to_string(reply.status));
  return ms;
}

// A body of varied text, so that packing costs what it costs on real logs.
std::string MakeBody(int kib) {
  std::mt19937 random(4711);
  std::string body = "<result id=\"{00000000-0000-4000-A000-000000000000}\">";
  char line[96];
  while (body.size() < static_cast<size_t>(kib) * 1024) {
    const int n = std::snprintf(
        line, sizeof line, "<Item Amount=\"%u\" Card=\"****%04u\" Text=\"Approved %u\"/>",
        static_cast<unsigned>(random() % 100000), static_cast<unsigned>(random() % 10000),
        static_cast<unsigned>(random()));
    body.append(line, static_cast<size_t>(n));
  }
  body += "</result>";
  return body;
}

// The rotated part of the family ("quillet_<port>_yyyy-mm-dd_hhnnss.log") in `dir`, if any.
std::string FindRotatedPart(const std::string& dir, uint16_t port) {
  const std::regex part("quillet_" + std::to_string(port) + R"(_\d{4}-\d{2}-\d{2}_\d{6}\.log)");
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (std::regex_match(entry.path().filename().string(), part)) return entry.path();
  }
  return {};
}

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
};

Figures Summarise(const std::vector<double>& ms) {
  return {bench::Percentile(ms, 50), bench::Percentile(ms, 99), bench::Percentile(ms, 100)};
}

void PrintRow(const char* what, double ours, double anchor) {
  std::printf("%-10s while packing %9.2f ms | idle %9.2f ms | ratio %.2f\n", what, ours, anchor,
              anchor > 0 ? ours / anchor : 0.0);
}

int Run(const Options& options) {
  const bench::TempDir work_dir("quillet-bench");
  const std::string work = work_dir.path().string();
  const std::string exe = bench::CopyExecutable(options.bin + "/quillet", work);
  const uint16_t port = bench::FreeLoopbackPort();
  bench::ChildProcess service({exe, std::to_string(port)}, work + "/out");
  if (!bench::WaitUntil(
          [&] {
            try {
              TimedStatusRequest(port);
              return true;
            } catch (const std::exception&) {
              return false;
            }
          },
          std::chrono::milliseconds(kStartTimeoutMs), std::chrono::microseconds(1000))) {
    throw std::runtime_error("quillet did not answer");
  }

  std::vector<double> idle;
  for (int i = 0; i < options.requests; ++i) {
    idle.push_back(TimedStatusRequest(port));
    bench::PauseMicros(options.gap_ms * 1000L);
  }

  const quillet::tools::RequestSpec post =
      quillet::tools::XmlPost(quillet::protocol::kPutResultPath, MakeBody(options.body_kib));
  const std::string post_bytes =
      quillet::tools::BuildRequest(post, std::string(kHost) + ":" + std::to_string(port));
  std::atomic<bool> stop_load{false};
  std::atomic<long> posts{0};
  std::atomic<bool> load_failed{false};
  std::thread loader([&] {
    while (!stop_load.load()) {
      try {
        quillet::tools::ExchangeRaw(kHost, port, post_bytes, kStepTimeoutMs);
        ++posts;
      } catch (const std::exception&) {
        load_failed = true;
        return;
      }
    }
  });
  struct StopLoad {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopLoad() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } stop_load_guard{stop_load, loader};

  std::string part;
  const auto load_start = Clock::now();
  if (!bench::WaitUntil([&] { return !(part = FindRotatedPart(work, port)).empty(); },
                        std::chrono::milliseconds(kRotationTimeoutMs),
                        std::chrono::microseconds(2000))) {
    throw std::runtime_error("no rotated part appeared");
  }
  const auto part_seen = Clock::now();
  std::error_code size_error;
  const double part_mib = static_cast<double>(fs::file_size(part, size_error)) / 1048576;
  const double load_seconds = bench::MicrosSince(load_start) / 1e6;
  const long posts_to_rotation = posts.load();

  std::vector<double> packing;
  int inside = 0;
  for (int i = 0; i < options.requests; ++i) {
    packing.push_back(TimedStatusRequest(port));
    if (fs::exists(part)) ++inside;
    bench::PauseMicros(options.gap_ms * 1000L);
  }
  const bool packed = bench::WaitUntil([&] { return !fs::exists(part); },
                                       std::chrono::milliseconds(kRotationTimeoutMs),
                                       std::chrono::microseconds(2000));
  const double pack_ms = bench::MicrosSince(part_seen) / 1000;
  stop_load = true;
  loader.join();
  if (load_failed) throw std::runtime_error("a load request failed");

  const Figures ours = Summarise(packing);
  const Figures anchor = Summarise(idle);
  std::printf(
      "status page \"/\": %d GETs idle, then %d while a rotated part of %.0f MiB is "
      "packed under load (%d KiB bodies, %.0f posts/s)\n",
      options.requests, options.requests, part_mib, options.body_kib,
      posts_to_rotation / load_seconds);
  PrintRow("p50", ours.p50, anchor.p50);
  PrintRow("p99", ours.p99, anchor.p99);
  PrintRow("max", ours.max, anchor.max);
  std::printf(
      "GETs sent while the part existed: %d of %d; part packed and deleted %s %.0f ms "
      "after it appeared (target: max under 50 ms, p99 under 10 ms)\n",
      inside, options.requests, packed ? "within" : "NOT within", pack_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(ParseOptions(argc, argv));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "archive_latency_bench: %s\n", error.what());
    return 1;
  }
}
