// status_bench_server [PORT] [PAGE_BYTES]: serves one fixed HTML page of PAGE_BYTES bytes
// (default 190, the size of the service's status page) at every path through HttpServer, as
// the service serves its status page. Prints "port N" once listening; ends on SIGINT/SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_server.h"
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

  // The stop signals are taken by sigwait: blocked before any thread starts.
  sigset_t signals;
  if (!quillet::bench::BlockStopSignals(signals)) return 1;

  HttpServer server(
      options,
      [&page](Connection&, const Request&, Response& response) {
        response.content_type = "text/html";
        response.charset = "utf-8";
        response.body = page;
      },
      {}, {}, quillet::bench::LogToStderr);
  return quillet::bench::ServeUntilStopSignal(server, signals);
}
