// quillet-device [--host H] [--port N] [--once] [--reply FILE]
//
// Plays the mobile device: long-polls "/getjob", and for every job posts
// <result id="ID">REPLY</result> to "/putresult", REPLY being the element in FILE (by default an
// approved AUTHTRANSACTIONRESULT). Prints "job ID status N" for each job on stdout. Runs until
// SIGTERM / SIGINT (exit 0), after one job with --once, or until the service cannot be reached
// (exit 1).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/client.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kResultTimeoutMs = 30000;
constexpr char kUsage[] =
    "usage: quillet-device [--host H] [--port N] [--once] [--reply FILE]\n"
    "Long-polls /getjob and answers every job on /putresult with the element in FILE.\n";
constexpr char kDefaultReply[] =
    "<AUTHTRANSACTIONRESULT hardErrorCode=\"0\" softErrorCode=\"0\" errorText=\"\"/>";
constexpr char kJobIdMarker[] = "<cmd id=\"";
constexpr char kGetJobPath[] = "/getjob";
constexpr char kPutResultPath[] = "/putresult";
constexpr char kXmlContentType[] = "application/xml";

// Written by the stop signals, read by the poll: the self-pipe turns a signal into a readable
// descriptor that ends any blocking step of the client.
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

struct Arguments {
  std::string host = "127.0.0.1";
  uint16_t port = 1220;
  bool once = false;
  std::string reply = kDefaultReply;
};

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return content.str();
}

// Gives the arguments, or nullopt after printing why they are not usable.
std::optional<Arguments> ParseArguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    const bool has_value = i + 1 < argc;
    if (option == "--once") {
      arguments.once = true;
    } else if (option == "--host" && has_value) {
      arguments.host = argv[++i];
    } else if (option == "--port" && has_value) {
      const std::optional<uint16_t> port = quillet::tools::ParsePortArgument(argv[++i]);
      if (!port) {
        std::fprintf(stderr, "quillet-device: bad port %s\n", argv[i]);
        return std::nullopt;
      }
      arguments.port = *port;
    } else if (option == "--reply" && has_value) {
      std::optional<std::string> reply = ReadWholeFile(argv[++i]);
      if (!reply) {
        std::fprintf(stderr, "quillet-device: cannot read %s: %s\n", argv[i], std::strerror(errno));
        return std::nullopt;
      }
      arguments.reply = std::move(*reply);
    } else {
      std::fputs(kUsage, stderr);
      return std::nullopt;
    }
  }
  return arguments;
}

// The id of a job document, empty when the document carries none.
std::string ExtractJobId(std::string_view job) {
  const size_t start = job.find(kJobIdMarker);
  if (start == std::string_view::npos) return {};
  job.remove_prefix(start + std::strlen(kJobIdMarker));
  const size_t end = job.find('"');
  return end == std::string_view::npos ? std::string() : std::string(job.substr(0, end));
}

int Serve(const Arguments& arguments) {
  using quillet::tools::kNoTimeout;
  std::string answered_id;  // a job stays published until its command ends: answer it once
  for (;;) {
    quillet::tools::RequestSpec poll;
    poll.target = kGetJobPath;
    const quillet::tools::Reply job =
        quillet::tools::Exchange(arguments.host, arguments.port, poll, kNoTimeout, g_stop_pipe[0]);
    if (job.status != 200) {
      // "no job": the poll ended without one (the service is stopping); poll again.
      std::fprintf(stderr, "quillet-device: /getjob answered %d %s\n", job.status,
                   job.reason.c_str());
      continue;
    }
    const std::string id = ExtractJobId(job.body);
    if (id.empty()) {
      std::fprintf(stderr, "quillet-device: job without id\n");
      continue;
    }
    if (id == answered_id) continue;

    quillet::tools::RequestSpec result;
    result.method = "POST";
    result.target = kPutResultPath;
    result.content_type = kXmlContentType;
    result.body = "<result id=\"" + id + "\">" + arguments.reply + "</result>";
    // A stop signal ends the wait for a job, never a result on its way: the host's command
    // would otherwise be left without its reply.
    const quillet::tools::Reply stored =
        quillet::tools::Exchange(arguments.host, arguments.port, result, kResultTimeoutMs);
    std::printf("job %s status %d\n", id.c_str(), stored.status);
    std::fflush(stdout);
    if (stored.status != 200) {
      std::fprintf(stderr, "quillet-device: /putresult answered %d: %s\n", stored.status,
                   stored.body.c_str());
      continue;
    }
    answered_id = id;
    if (arguments.once) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> arguments = ParseArguments(argc, argv);
  if (!arguments) return kExitUsage;
  if (!InstallStopSignals()) {
    std::fprintf(stderr, "quillet-device: cannot set up signals: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  try {
    return Serve(*arguments);
  } catch (const quillet::tools::CancelledError&) {
    return 0;  // stopped by a signal
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quillet-device: %s\n", error.what());
    return kExitFailure;
  }
}
