#pragma once
// What the benchmarks' stand-in servers (bare_relay, status_bench_server) share: the stop
// signals blocked before any thread starts, the HTTP layer's messages on stderr, and a run
// that prints "port N" once listening (the drivers read it) and ends on SIGINT or SIGTERM.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <string_view>

#include "http/http_server.h"

namespace quillet::bench {

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread it starts later; call
// it before the server exists. False when it cannot.
inline bool BlockStopSignals(sigset_t& signals) {
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0;
}

// The HTTP server's log callback: each message as a line on stderr.
inline void LogToStderr(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

// Starts `server`, prints "port N", waits for one of `signals`, then calls `before_stop` (to
// release requests that wait) and stops the server. Gives the exit code: 1 when the server
// cannot start, else 0.
inline int ServeUntilStopSignal(http::HttpServer& server, const sigset_t& signals,
                                const std::function<void()>& before_stop = {}) {
  try {
    server.Start();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&signals, &signal_number);
  if (before_stop) before_stop();
  server.Stop();
  return 0;
}

}  // namespace quillet::bench
