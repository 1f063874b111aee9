// quillet [port] [mutex-name]: the bridge between a POS host and its mobile card terminal.
// Runs until it obtains the host's mutex (or, without one, until SIGTERM / SIGINT).

#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "bridge/device_config.h"
#include "bridge/quillet_server.h"
#include "common/module_identity.h"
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
    "Logs go to quillet_<port>_<yyyy-mm-dd>.log beside the executable.\n";

int32_t ParsePort(const char* text) {
  std::optional<int64_t> number = quillet::bridge::ReadConfigNumber(text);
  if (!number || *number < INT32_MIN || *number > INT32_MAX) return quillet::bridge::kDefaultPort;
  return static_cast<int32_t>(*number);
}

// The last-chance report: the message on stderr, exit code 1.
[[noreturn]] void Fail(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::_Exit(1);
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
  const int32_t port = argc > 1 ? ParsePort(argv[1]) : quillet::bridge::kDefaultPort;
  const std::string mutex_name = argc > 2 ? argv[2] : "";

  // Every thread started from here on inherits the blocked stop signals; one thread takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<quillet::bridge::TQuilletServer> server;
  try {
    server = std::make_unique<quillet::bridge::TQuilletServer>(port, mutex_name);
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
