// quillet-pos [--host H] [--port N] [--timeout MS] [--repeat N] [--concurrency C] FILE|-
//
// Plays the POS host: posts the terminal command in FILE (or on stdin for "-") to
// "/TerminalXMLCall" and waits for the answer (without limit unless --timeout). Once: writes
// the reply body unchanged to stdout. With --repeat N: posts it N times from C threads and
// prints one summary line with the p50 and p99 latency. Exit codes: 0 reply received (every
// reply), 1 transport or HTTP error (or the command unreadable), 2 bad arguments, 3 a reply
// that is the service's error reply.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/errno_text.h"
#include "common/protocol.h"
#include "tools/client.h"
#include "tools/tool_support.h"

namespace {

namespace tools = quillet::tools;

// Prefix of every line this tool writes on stderr, and the name its --version line prints.
constexpr char kTool[] = "quillet-pos";
constexpr char kUsage[] =
    "usage: quillet-pos [--host H] [--port N] [--timeout MS] [--repeat N] [--concurrency C]\n"
    "                   FILE|-\n"
    "Posts the terminal command in FILE (\"-\": stdin) to /TerminalXMLCall and prints the reply.\n"
    "  --host H         address of the service (default 127.0.0.1)\n"
    "  --port N         port of the service (default 1220)\n"
    "  --timeout MS     give up after MS milliseconds (default: wait without limit)\n"
    "  --repeat N       post the command N times and print the p50/p99 latency instead of\n"
    "                   the reply\n"
    "  --concurrency C  with --repeat: from C connections at a time (default 1; the service\n"
    "                   serves one command at a time, so overlapping commands disturb\n"
    "                   each other)\n"
    "  --help, --version\n"
    "Exit codes: 0 reply received, 1 transport or HTTP error, 2 bad arguments,\n"
    "3 a reply that is the service's error reply (no device, no result).\n";
// Upper bounds handed to NumberArgument; each of the --concurrency threads is started at once, so
// the second bound also caps how many run together.
constexpr long long kMaxRepeat = 100000000;
constexpr long long kMaxConcurrency = 1000;

struct Arguments {
  tools::ServiceAddress service;
  // kNoTimeout unless --timeout is given; that option accepts 0 to INT32_MAX, which keeps the cast
  // into int exact.
  int timeout_ms = tools::kNoTimeout;
  // --repeat only accepts 1 or more, so 0 can only mean the option was absent.
  long long repeat = 0;  // 0: once, printing the reply
  // Read only by PostRepeatedly; without --repeat it has no effect.
  long long concurrency = 1;
  std::string file;
};

// The arguments, or nullopt after --help / --version. Throws UsageError.
std::optional<Arguments> ParseArguments(int argc, char** argv) {
  Arguments arguments;
  bool have_file = false;
  tools::ArgumentList list(argc, argv);
  while (!list.Done()) {
    const std::string_view option = list.Next();
    if (tools::PrintHelpOrVersion(option, kTool, kUsage)) return std::nullopt;
    if (arguments.service.TakeOption(option, list)) continue;
    // Checked after help, version, --host and --port. A lone '-' means stdin and any word not
    // starting with '-' is the file, so a file named '-x' has to be given as './-x'.
    if (option == "-" || !option.starts_with("-")) {
      if (have_file) {
        throw tools::UsageError("more than one command file ('" + std::string(option) + "')");
      }
      arguments.file = std::string(option);
      have_file = true;
    } else if (option == "--timeout") {
      arguments.timeout_ms =
          static_cast<int>(tools::NumberArgument("timeout", list.Value(option), 0, INT32_MAX));
    } else if (option == "--repeat") {
      arguments.repeat = tools::NumberArgument("repeat count", list.Value(option), 1, kMaxRepeat);
    } else if (option == "--concurrency") {
      arguments.concurrency =
          tools::NumberArgument("concurrency", list.Value(option), 1, kMaxConcurrency);
    } else {
      throw tools::UsageError("unknown argument '" + std::string(option) + "'");
    }
  }
  // Checked only after the whole line is read, so --help or --version still exit 0 without a file,
  // provided nothing before them was rejected.
  if (!have_file) throw tools::UsageError("no command file (FILE, or - for stdin)");
  return arguments;
}

// For '-' it reads stdin to the end of input. An empty file or empty input gives an empty command;
// only a read failure gives nullopt.
std::optional<std::string> ReadCommand(const std::string& file) {
  if (file != "-") return tools::ReadWholeFile(file);
  std::ostringstream content;
  content << std::cin.rdbuf();
  if (std::cin.bad()) return std::nullopt;
  return content.str();
}

// One command, its reply printed: the tool's plain use.
int PostOnce(const Arguments& arguments, const tools::RequestSpec& request) {
  try {
    const tools::Reply reply = tools::Exchange(arguments.service.host, arguments.service.port,
                                               request, arguments.timeout_ms);
    // A non-200 status sends the status line and body to stderr and leaves stdout empty.
    if (reply.status != 200) {
      std::fprintf(stderr, "%s: HTTP %d %s\n", kTool, reply.status, reply.reason.c_str());
      std::fwrite(reply.body.data(), 1, reply.body.size(), stderr);
      std::fputc('\n', stderr);
      return tools::kExitFailure;
    }
    // Both the write and the flush are checked, so output that cannot take the reply ends with
    // exit 1, not 0.
    if (std::fwrite(reply.body.data(), 1, reply.body.size(), stdout) != reply.body.size() ||
        std::fflush(stdout) != 0) {
      std::fprintf(stderr, "%s: cannot write the reply: %s\n", kTool,
                   quillet::ErrnoText(errno).c_str());
      return tools::kExitFailure;
    }
    std::string error_text;
    // The body is already on stdout when an error reply is recognized, so the caller gets both the
    // text and exit 3.
    if (tools::IsServiceErrorReply(reply.body, &error_text)) {
      std::fprintf(stderr, "%s: error reply: %s\n", kTool, error_text.c_str());
      return tools::kExitErrorReply;
    }
    return tools::kExitReply;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", kTool, error.what());
    return tools::kExitFailure;
  }
}

// The command N times from C threads; prints the counts and the latency percentiles.
int PostRepeatedly(const Arguments& arguments, const tools::RequestSpec& request) {
  // Hands out attempt numbers. Each thread keeps taking one until the counter reaches repeat, so
  // exactly repeat posts are made in all. With repeat 5 and 2 threads the counter ends at 7: one
  // overshoot per thread.
  std::atomic<long long> next{0};
  std::atomic<long long> failures{0};
  std::atomic<long long> error_replies{0};
  std::mutex samples_mutex;
  // Holds one latency for every reply that came back, whatever its status. Attempts that throw add
  // none, so samples.size() is repeat minus the thrown failures.
  std::vector<std::chrono::microseconds> samples;  // samples_mutex
  std::string first_failure;                       // samples_mutex

  auto worker = [&] {
    // Per-thread buffer merged once at the end, so the mutex is taken once per thread rather than
    // once per reply.
    std::vector<std::chrono::microseconds> mine;
    while (next.fetch_add(1) < arguments.repeat) {
      const auto start = std::chrono::steady_clock::now();
      try {
        const tools::Reply reply = tools::Exchange(arguments.service.host, arguments.service.port,
                                                   request, arguments.timeout_ms);
        mine.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start));
        // A non-200 reply is both a latency sample and a failure; only the first failure's text is
        // kept.
        if (reply.status != 200) {
          failures.fetch_add(1);
          std::lock_guard lock(samples_mutex);
          if (first_failure.empty()) first_failure = "HTTP " + std::to_string(reply.status);
        } else if (tools::IsServiceErrorReply(reply.body)) {
          error_replies.fetch_add(1);
        }
      } catch (const std::exception& error) {
        failures.fetch_add(1);
        std::lock_guard lock(samples_mutex);
        if (first_failure.empty()) first_failure = error.what();
      }
    }
    std::lock_guard lock(samples_mutex);
    samples.insert(samples.end(), mine.begin(), mine.end());
  };
  const auto started = std::chrono::steady_clock::now();
  {
    // The jthreads join as this block ends, so every worker has merged its samples before they are
    // read below, and seconds covers the whole run.
    std::vector<std::jthread> threads;
    for (long long i = 0; i < arguments.concurrency; ++i) threads.emplace_back(worker);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const size_t replies = samples.size();
  // Percentile sorts samples in place; both values print as zero when no reply came.
  const auto p50 = tools::Percentile(samples, 50);
  const auto p99 = tools::Percentile(samples, 99);
  std::printf(
      "requests %lld replies %zu error_replies %lld failures %lld seconds %.3f p50_ms %.3f "
      "p99_ms %.3f\n",
      arguments.repeat, replies, error_replies.load(), failures.load(), seconds,
      static_cast<double>(p50.count()) / 1000.0, static_cast<double>(p99.count()) / 1000.0);
  std::fflush(stdout);
  // Failures take precedence: any failure gives exit 1, even when error replies were also seen.
  if (failures.load() > 0) {
    std::fprintf(stderr, "%s: %lld of %lld failed; first: %s\n", kTool, failures.load(),
                 arguments.repeat, first_failure.c_str());
    return tools::kExitFailure;
  }
  if (error_replies.load() > 0) {
    std::fprintf(stderr, "%s: %lld error replies\n", kTool, error_replies.load());
    return tools::kExitErrorReply;
  }
  return tools::kExitReply;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Arguments> parsed;
  try {
    parsed = ParseArguments(argc, argv);
    if (!parsed) return 0;
  } catch (const tools::UsageError& error) {
    std::fprintf(stderr, "%s: %s\n%s", kTool, error.what(), kUsage);
    return tools::kExitUsage;
  }
  const Arguments& arguments = *parsed;
  std::optional<std::string> command = ReadCommand(arguments.file);
  if (!command) {
    std::fprintf(stderr, "%s: cannot read %s: %s\n", kTool, arguments.file.c_str(),
                 quillet::ErrnoText(errno).c_str());
    return tools::kExitFailure;
  }
  const tools::RequestSpec request = tools::XmlPost(quillet::protocol::kTerminalXMLCallPath, std::move(*command));
  // Any --repeat selects the latency summary instead of printing the reply.
  return arguments.repeat > 0 ? PostRepeatedly(arguments, request) : PostOnce(arguments, request);
}
