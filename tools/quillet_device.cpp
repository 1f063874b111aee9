// quillet-device [--host H] [--port N] [--once | --count N] [--script FILE] [--reply FILE]
//
// Plays the mobile device: long-polls "/getjob" and answers every job on "/putresult" as its
// script says (device_script.h: approve, decline with a code, delay, never answer, drop the
// connection, a wrong id first). Prints one line per job on stdout:
//   TIME COMMAND AMOUNT ID OUTCOME STATUS
// On connection errors and error statuses it backs off (100 ms doubling to 5 s) and tries
// again, so it outlives a restart of the service; a result that /putresult refuses is reposted
// at most 3 times. Runs until SIGTERM / SIGINT, or until --once / --count jobs are handled
// (exit 0). Exit code 1 for a failure at start, 2 for bad arguments or a bad script.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "common/errno_text.h"
#include "common/protocol.h"
#include "tools/client.h"
#include "tools/device_script.h"
#include "tools/tool_support.h"

namespace {

namespace tools = quillet::tools;

constexpr char kTool[] = "quillet-device";
constexpr int kResultTimeoutMs = 30000;
constexpr char kUsage[] =
    "usage: quillet-device [--host H] [--port N] [--once | --count N] [--script FILE]\n"
    "                      [--reply FILE]\n"
    "Plays the device: long-polls /getjob and answers each job on /putresult.\n"
    "  --host H       address of the service (default 127.0.0.1)\n"
    "  --port N       port of the service (default 1220)\n"
    "  --once         stop after one job (same as --count 1)\n"
    "  --count N      stop after N jobs\n"
    "  --script FILE  outcomes by command name or amount, one rule a line:\n"
    "                   command NAME OUTCOME | amount VALUE OUTCOME | default OUTCOME\n"
    "                 OUTCOME: approve | decline CODE | never | drop | wrong-id,\n"
    "                 optionally followed by: delay MS\n"
    "  --reply FILE   the element sent for approvals (default: AUTHTRANSACTIONRESULT with\n"
    "                 hardErrorCode 0)\n"
    "  --help, --version\n"
    "Without a script, amount=\"13.13\" is declined with hardErrorCode 05 and every other job\n"
    "is approved. One line per job on stdout: TIME COMMAND AMOUNT ID OUTCOME STATUS.\n"
    "Exit codes: 0 stopped (signal, --once, --count), 1 failure at start, 2 bad arguments.\n";

// Written by the stop signals, read by every wait: the self-pipe turns a signal into a
// readable descriptor that ends a poll, a back-off or a delay.
int g_stop_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // Nothing useful can be done in a handler when the pipe is full: one byte is enough.
  [[maybe_unused]] ssize_t written = write(g_stop_pipe[1], &byte, 1);
  errno = saved;
}

bool InstallStopSignals() {
  if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  if (sigemptyset(&action.sa_mask) != 0) return false;
  return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0 &&
         signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

// Waits `duration`; false when a stop signal came first.
bool SleepUnlessStopped(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd fd{g_stop_pipe[0], POLLIN, 0};
    const int ready = poll(&fd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready > 0) return false;
    if (ready == 0) return true;
    if (errno != EINTR) return true;  // cannot wait: go on without waiting
  }
}

struct Arguments {
  tools::ServiceAddress service;
  long long count = 0;  // 0: no limit
  tools::DeviceScript script;
  std::string approve_reply;  // empty: the built-in one
};

// A file named by an option; UsageError when it cannot be read.
std::string OptionFile(const std::string& path) {
  std::optional<std::string> text = tools::ReadWholeFile(path);
  if (!text) throw tools::UsageError(quillet::ErrnoMessage("cannot read " + path, errno));
  return std::move(*text);
}

// The arguments, or nullopt after --help / --version. Throws UsageError (ScriptError for a
// script that cannot be read).
std::optional<Arguments> ParseArguments(int argc, char** argv) {
  Arguments arguments;
  tools::ArgumentList list(argc, argv);
  while (!list.Done()) {
    const std::string_view option = list.Next();
    if (tools::PrintHelpOrVersion(option, kTool, kUsage)) return std::nullopt;
    if (arguments.service.TakeOption(option, list)) continue;
    if (option == "--once") {
      arguments.count = 1;
    } else if (option == "--count") {
      arguments.count = tools::NumberArgument("count", list.Value(option), 1, 1LL << 40);
    } else if (option == "--reply") {
      arguments.approve_reply = OptionFile(list.Value(option));
    } else if (option == "--script") {
      const std::string path = list.Value(option);
      arguments.script = tools::DeviceScript::Parse(OptionFile(path), path);
    } else {
      throw tools::UsageError("unknown argument '" + std::string(option) + "'");
    }
  }
  return arguments;
}

std::string Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::snprintf(text + length, sizeof text - length, ".%03ld", ms);
  return text;
}

// Prints an error on stderr unless it is the one printed last: a service that stays away
// gives one line, not one per attempt.
class ErrorReport {
 public:
  void Say(const std::string& text) {
    if (text == last_) return;
    std::fprintf(stderr, "%s: %s\n", kTool, text.c_str());
    last_ = text;
  }
  void Clear() { last_.clear(); }

 private:
  std::string last_;
};

class Device {
 public:
  explicit Device(const Arguments& arguments) : arguments_(arguments) {}

  // Returns when stopped or when the count is reached.
  void Serve() {
    long long handled = 0;
    std::string handled_id;  // a job stays published until its command ends: handle it once
    while (arguments_.count == 0 || handled < arguments_.count) {
      tools::RequestSpec poll;
      poll.target = quillet::protocol::kGetJobPath;
      tools::Reply job;
      try {
        job = tools::Exchange(arguments_.service.host, arguments_.service.port, poll,
                              tools::kNoTimeout, g_stop_pipe[0]);
      } catch (const tools::CancelledError&) {
        return;
      } catch (const std::exception& error) {
        errors_.Say(error.what());
        if (!SleepUnlessStopped(backoff_.Next())) return;
        continue;
      }
      if (job.status != 200) {
        errors_.Say("/getjob answered " + std::to_string(job.status) + " " + job.reason);
        if (!SleepUnlessStopped(backoff_.Next())) return;
        continue;
      }
      const tools::JobSummary summary = tools::SummarizeJob(job.body);
      if (summary.id.empty()) {
        errors_.Say("job without id");
        if (!SleepUnlessStopped(backoff_.Next())) return;
        continue;
      }
      if (summary.id == handled_id) {
        // The same job again (its command has not ended): nothing new; wait before asking.
        if (!SleepUnlessStopped(backoff_.Next())) return;
        continue;
      }
      errors_.Clear();
      backoff_.Reset();

      const tools::Action action = arguments_.script.Decide(summary.command, summary.amount);
      if (action.delay_ms > 0 && !SleepUnlessStopped(std::chrono::milliseconds(action.delay_ms))) {
        return;
      }
      const int status = Answer(action, summary);
      std::printf("%s\n", tools::JobLine(Now(), summary, action.outcome, status).c_str());
      std::fflush(stdout);
      handled_id = summary.id;
      ++handled;
      if (stopped_) return;
    }
  }

 private:
  // Carries out `action` for the job; the status of the last /putresult, 0 for none.
  int Answer(const tools::Action& action, const tools::JobSummary& job) {
    const std::string element = tools::ResultElement(action, job, arguments_.approve_reply);
    switch (action.outcome) {
      case tools::Outcome::kNever:
        return 0;
      case tools::Outcome::kDrop:
        DropResult(tools::ResultDocument(job.id, element));
        return 0;
      case tools::Outcome::kWrongId:
        PostResult(tools::ResultDocument(tools::WrongId(job.id), element));
        if (stopped_) return 0;
        return PostResult(tools::ResultDocument(job.id, element));
      case tools::Outcome::kApprove:
      case tools::Outcome::kDecline:
        return PostResult(tools::ResultDocument(job.id, element));
    }
    return 0;
  }

  // Posts a result; one that is refused (or cannot be sent) is reposted at most
  // kMaxResultReposts times, with the back-off between. A stop signal ends the back-off, never
  // a post on its way. The last status, 0 when no reply came.
  int PostResult(std::string document) {
    const tools::RequestSpec request = tools::XmlPost(quillet::protocol::kPutResultPath, std::move(document));
    int status = 0;
    for (int attempt = 0;; ++attempt) {
      try {
        const tools::Reply reply = tools::Exchange(arguments_.service.host, arguments_.service.port,
                                                   request, kResultTimeoutMs);
        status = reply.status;
        if (status == 200) return status;
        errors_.Say("/putresult answered " + std::to_string(status) + ": " + reply.body);
      } catch (const std::exception& error) {
        status = 0;
        errors_.Say(std::string("/putresult: ") + error.what());
      }
      if (attempt == tools::kMaxResultReposts) {
        errors_.Say("result given up after " + std::to_string(tools::kMaxResultReposts) +
                    " reposts");
        return status;
      }
      if (!SleepUnlessStopped(backoff_.Next())) {
        stopped_ = true;
        return status;
      }
    }
  }

  // Sends the head and half the body of the result, then closes: a device that loses its
  // connection while answering.
  void DropResult(std::string document) {
    const tools::RequestSpec request = tools::XmlPost(quillet::protocol::kPutResultPath, std::move(document));
    try {
      tools::ClientConnection connection(arguments_.service.host, arguments_.service.port,
                                         kResultTimeoutMs);
      const std::string bytes = tools::BuildRequest(request, connection.host_header());
      connection.SendAll(std::string_view(bytes).substr(0, bytes.size() - request.body->size() / 2),
                         kResultTimeoutMs);
    } catch (const std::exception& error) {
      errors_.Say(std::string("/putresult: ") + error.what());
    }
  }

  const Arguments& arguments_;
  tools::Backoff backoff_;
  ErrorReport errors_;
  bool stopped_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<Arguments> arguments;
  try {
    arguments = ParseArguments(argc, argv);
    if (!arguments) return 0;
  } catch (const tools::ScriptError& error) {
    std::fprintf(stderr, "%s: %s\n", kTool, error.what());
    return tools::kExitUsage;
  } catch (const tools::UsageError& error) {
    std::fprintf(stderr, "%s: %s\n%s", kTool, error.what(), kUsage);
    return tools::kExitUsage;
  }
  if (!InstallStopSignals()) {
    std::fprintf(stderr, "%s: cannot set up signals: %s\n", kTool,
                 quillet::ErrnoText(errno).c_str());
    return tools::kExitFailure;
  }
  Device device(*arguments);
  device.Serve();
  return 0;
}
