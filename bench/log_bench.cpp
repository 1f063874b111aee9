// Log throughput and producer latency: TLog into a real file against spdlog (synchronous
// basic_file_sink logger and async logger) writing the same lines with the same visible format
// in the same run. Throughput is measured until the last byte is in the file.
//
//   log_bench [lines=5000000] [folder=$TMPDIR] [rounds=3]
//   log_bench --ours LINES FOLDER    four runs of ours alone, one producer (for profiles)
//
// Prints lines/s for 1 and 2 producer threads, ours / the better spdlog ratio, and the
// distribution of one Log call's time (full speed, and paced so the writer keeps up).

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/queued_write_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kPattern[] = "%Y.%m.%d %H:%M:%S.%e [SER]        %v";
constexpr size_t kTextCount = 4096;

// ~81 characters of text: with stamp, mark and indent a line is ~120 bytes.
std::vector<std::string> MakeTexts() {
  std::vector<std::string> texts;
  char text[128];
  for (size_t i = 0; i < kTextCount; ++i) {
    std::snprintf(text, sizeof text,
                  "[10.0.%zu.%zu:%zu /TerminalXMLCall] request %08zx done status 200 len %4zu",
                  i % 7, i % 251, 40000 + i, i * 2654435761u % 0xFFFFFFFF, i % 1000);
    std::string t = text;
    t.resize(81, '.');
    texts.push_back(t);
  }
  return texts;
}

uint64_t FolderBytes(const fs::path& folder) {
  uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// Runs `producers` threads logging `lines` lines in all; returns seconds until `finish` returns.
double Run(int producers, size_t lines, const std::vector<std::string>& texts,
           const std::function<void(const std::string&)>& log,
           const std::function<void()>& finish) {
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      const size_t share = lines / static_cast<size_t>(producers);
      for (size_t i = 0; i < share; ++i) log(texts[(i * 7 + static_cast<size_t>(p)) % kTextCount]);
    });
  }
  for (auto& t : threads) t.join();
  finish();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::unique_ptr<quillet::log::TLog> MakeOurs(const fs::path& folder) {
  quillet::log::TQueuedWriteFileEnv env;
  // The archive step packs finished 100 MB parts; it is not what is measured here.
  env.archive = [](const quillet::log::ArchiveFamily&) {};
  auto log =
      std::make_unique<quillet::log::TLog>((folder / "quillet").string(), 1, 3, 104857600, 30, env);
  log->EndInitBlock();
  return log;
}

double RunOurs(int producers, size_t lines, const std::vector<std::string>& texts,
               const fs::path& folder) {
  auto log = MakeOurs(folder);
  auto* raw = log.get();
  return Run(
      producers, lines, texts, [raw](const std::string& text) { raw->Log(3, text); },
      [raw] { raw->Drain(); });
}

std::unique_ptr<spdlog::formatter> Formatter() {
  return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::local,
                                                     "\r\n");
}

double RunSpdlogSync(int producers, size_t lines, const std::vector<std::string>& texts,
                     const fs::path& folder) {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((folder / "sync.log").string());
  auto logger = std::make_shared<spdlog::logger>("sync", sink);
  logger->set_formatter(Formatter());
  auto* raw = logger.get();
  return Run(
      producers, lines, texts, [raw](const std::string& text) { raw->info(text); },
      [raw] { raw->flush(); });
}

double RunSpdlogAsync(int producers, size_t lines, const std::vector<std::string>& texts,
                      const fs::path& folder) {
  auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((folder / "async.log").string());
  auto logger = std::make_shared<spdlog::async_logger>("async", sink, pool,
                                                       spdlog::async_overflow_policy::block);
  logger->set_formatter(Formatter());
  auto* raw = logger.get();
  return Run(
      producers, lines, texts, [raw](const std::string& text) { raw->info(text); },
      [&] {
        logger->flush();
        logger.reset();
        pool.reset();  // joins the worker after it emptied the queue
      });
}

struct Latency {
  double p50, p99, p999, max;
};

// Times each call of one producer; `gap_ns` > 0 paces the calls.
Latency MeasureLatency(const std::function<void(const std::string&)>& log, size_t lines,
                       const std::vector<std::string>& texts, int64_t gap_ns) {
  std::vector<int64_t> ns(lines);
  auto next = Clock::now();
  for (size_t i = 0; i < lines; ++i) {
    if (gap_ns > 0) {
      next += std::chrono::nanoseconds(gap_ns);
      while (Clock::now() < next) {
      }
    }
    const auto t0 = Clock::now();
    log(texts[i % kTextCount]);
    ns[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  }
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return static_cast<double>(ns[static_cast<size_t>(q * (lines - 1))]); };
  return {at(0.50), at(0.99), at(0.999), static_cast<double>(ns.back())};
}

void Clean(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

}  // namespace

int main(int argc, char** argv) {
  // Four runs of ours alone, one producer, for profiles.
  const bool ours_only = argc == 4 && std::strcmp(argv[1], "--ours") == 0;
  if (ours_only) ++argv, --argc;
  const size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000000;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const fs::path folder = base / ("quillet_log_bench_" + std::to_string(getpid()));
  fs::create_directories(folder);
  const auto texts = MakeTexts();
  if (ours_only) {
    for (int run = 0; run < 4; ++run) {
      std::printf("%.2f M lines/s\n",
                  static_cast<double>(lines) / RunOurs(1, lines, texts, folder) / 1e6);
      Clean(folder);
    }
    fs::remove_all(folder);
    return 0;
  }

  std::printf("log_bench: %zu lines of ~120 bytes, time until the last byte is in the file\n",
              lines);
  // The machine is shared: each figure is the best of a few rounds, the three loggers taking
  // turns within every round.
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  for (int producers : {1, 2}) {
    const double n = static_cast<double>(lines / static_cast<size_t>(producers) *
                                         static_cast<size_t>(producers));
    double ours = 0, sync = 0, async = 0;
    uint64_t ours_bytes = 0, sync_bytes = 0;
    for (int round = 0; round < rounds; ++round) {
      ours = std::max(ours, n / RunOurs(producers, lines, texts, folder));
      ours_bytes = FolderBytes(folder);
      Clean(folder);
      sync = std::max(sync, n / RunSpdlogSync(producers, lines, texts, folder));
      sync_bytes = FolderBytes(folder);
      Clean(folder);
      async = std::max(async, n / RunSpdlogAsync(producers, lines, texts, folder));
      Clean(folder);
    }
    std::printf(
        "producers %d: ours %.2f M lines/s (%.0f MB) | spdlog sync %.2f M lines/s (%.0f MB), "
        "async %.2f M lines/s | ours/best spdlog = %.2fx\n",
        producers, ours / 1e6, ours_bytes / 1e6, sync / 1e6, sync_bytes / 1e6, async / 1e6,
        ours / std::max(sync, async));
    std::fflush(stdout);
  }

  const size_t latency_lines = std::min<size_t>(lines, 1000000);
  for (int64_t gap : {int64_t{0}, int64_t{2000}}) {
    auto log = MakeOurs(folder);
    Latency ours =
        MeasureLatency([&](const std::string& t) { log->Log(3, t); }, latency_lines, texts, gap);
    log->Drain();
    log.reset();
    Clean(folder);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((folder / "s.log").string());
    spdlog::logger logger("sync", sink);
    logger.set_formatter(Formatter());
    Latency theirs =
        MeasureLatency([&](const std::string& t) { logger.info(t); }, latency_lines, texts, gap);
    logger.flush();
    Clean(folder);
    std::printf(
        "latency per call, %s: ours p50 %.0f ns p99 %.0f ns p99.9 %.0f ns max %.0f ns | "
        "spdlog sync p50 %.0f ns p99 %.0f ns p99.9 %.0f ns | p99 ratio spdlog/ours %.2f\n",
        gap ? "paced 500k lines/s" : "full speed", ours.p50, ours.p99, ours.p999, ours.max,
        theirs.p50, theirs.p99, theirs.p999, theirs.p99 / ours.p99);
  }
  fs::remove_all(folder);
  return 0;
}
