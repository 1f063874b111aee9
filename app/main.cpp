// quillet [port] [mutex-name]: the bridge between a POS host and its mobile card terminal.
// Runs until it obtains the host's mutex (or, without one, until SIGTERM / SIGINT).

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bridge/device_config.h"
#include "bridge/quillet_server.h"
#include "common/module_identity.h"
#include "common/protocol.h"
#include "http/listen_addresses.h"
#include "platform/signals.h"

namespace {

constexpr int kShutdownGraceMs = 2000;

constexpr char kUsage[] =
    "usage: quillet [port] [mutex-name]\n"
    "  port        TCP port to listen on (default 1220; 0 lets the system choose;\n"
    "              anything that is not a whole number means 1220)\n"
    "  mutex-name  run until this process obtains the host's named mutex\n"
    "              (empty or absent: run until SIGTERM / SIGINT)\n"
    "  --help, --version  print this text or the version and exit\n"
    "Logs go to quillet_<port>_<yyyy-mm-dd>.log beside the executable.\n"
    "Environment:\n"
    "  QUILLET_LOG_DIR  folder for the log files and quillet.logs.archive/ (created if missing)\n"
    "  QUILLET_BIND     addresses to listen on, separated by commas or blanks\n"
    "                   (default: every local IPv4 and IPv6 address)\n";
constexpr char kLogDirVariable[] = "QUILLET_LOG_DIR";
constexpr char kBindVariable[] = "QUILLET_BIND";

int32_t ParsePort(const char* text) {
  std::optional<int64_t> number = quillet::bridge::ReadConfigNumber(text);
  if (!number || *number < INT32_MIN || *number > INT32_MAX) return quillet::protocol::kDefaultPort;
  return static_cast<int32_t>(*number);
}

// The last-chance report: the message on stderr, exit code 1.
[[noreturn]] void Fail(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::_Exit(1);
}

// QUILLET_LOG_DIR: a folder that is missing is created. One that cannot be made or written is
// reported and the service still starts (the log counts what it cannot write); a path that is
// not a folder ends the start.
void ApplyLogDir(quillet::bridge::ServerOptions& options) {
  const char* value = std::getenv(kLogDirVariable);
  if (value == nullptr || *value == '\0') return;
  const std::string named = std::string("quillet: ") + kLogDirVariable + " '" + value + "'";
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path folder = fs::absolute(value, error);
  if (error) Fail((named + ": " + error.message()).c_str());
  const fs::file_status status = fs::status(folder, error);
  if (fs::exists(status) && !fs::is_directory(status)) Fail((named + " is not a folder").c_str());
  if (!fs::exists(status) && !fs::create_directories(folder, error) && error) {
    std::fprintf(stderr, "%s cannot be created: %s; logs will not be written\n", named.c_str(),
                 error.message().c_str());
  } else if (access(folder.c_str(), W_OK | X_OK) != 0) {
    std::fprintf(stderr, "%s is not writable: %s; logs will not be written\n", named.c_str(),
                 std::strerror(errno));
  }
  options.log_dir = folder.string();
}

// QUILLET_BIND: every address must be numeric and belong to this machine.
void ApplyBind(quillet::bridge::ServerOptions& options) {
  const char* value = std::getenv(kBindVariable);
  if (value == nullptr || *value == '\0') return;
  const std::string prefix = std::string("quillet: ") + kBindVariable + ": ";
  try {
    for (const std::string& text : quillet::http::SplitListenAddresses(value)) {
      if (!quillet::http::IsLocalAddress(*quillet::http::ParseListenAddress(text))) {
        Fail((prefix + "'" + text + "' is not an address of this machine").c_str());
      }
      options.http.bind_addresses.push_back(text);
    }
  } catch (const std::exception& error) {
    Fail((prefix + error.what()).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("quillet %s\n", quillet::FileVersionText().c_str());
    return 0;
  }
  const int32_t port = argc > 1 ? ParsePort(argv[1]) : quillet::protocol::kDefaultPort;
  const std::string mutex_name = argc > 2 ? argv[2] : "";

  // Every thread started from here on inherits the blocked stop signals; one thread takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // No terminal of its own: a hang-up (the starting terminal closing) must not end the service
  // before the signal thread takes over.
  std::signal(SIGHUP, SIG_IGN);

  quillet::bridge::ServerOptions options;
  ApplyLogDir(options);
  ApplyBind(options);

  std::unique_ptr<quillet::bridge::TQuilletServer> server;
  try {
    server =
        std::make_unique<quillet::bridge::TQuilletServer>(port, mutex_name, std::move(options));
  } catch (const std::exception& error) {
    Fail(error.what());  // the constructor has written the closing banner and the queue
  }
  quillet::platform::SetStopEventOnSignals(server->stop_event());

  try {
    server->Run();
  } catch (const std::exception& error) {
    server->logger().Drain();
    Fail(error.what());
  }
  if (server->stop_event().IsSet()) {
    server->Shutdown(kShutdownGraceMs);
  } else {
    server->logger().Drain();
  }
  // The run is over: end at once, without tearing the server down.
  std::fflush(stdout);
  std::_Exit(0);
}
