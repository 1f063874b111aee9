// status_bench_server [PORT] [PAGE_BYTES]: serves one fixed HTML page of PAGE_BYTES bytes
// (default 190, the size of the service's status page) at every path through HttpServer, as
// the service serves its status page. Prints "port N" once listening; ends on SIGINT/SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/http_server.h"

int main(int argc, char** argv) {
  using namespace quillet::http;
  Options options;
  options.port = static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  size_t page_bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 190;

  std::string page = "<html><body><p>";
  const std::string tail = "</p></body></html>";
  if (page_bytes > page.size() + tail.size())
    page.append(page_bytes - page.size() - tail.size(), 'x');
  page += tail;

  // Signals are taken by sigwait below: block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return 1;

  HttpServer server(
      options,
      [&page](Connection&, const Request&, Response& response) {
        response.content_type = "text/html";
        response.charset = "utf-8";
        response.body = page;
      },
      {}, {},
      [](std::string_view text) { std::fprintf(stderr, "%.*s\n", int(text.size()), text.data()); });
  try {
    server.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&signals, &signal_number);
  server.Stop();
  return 0;
}
