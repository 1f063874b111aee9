// Feeds arbitrary bytes as one client's request to the connection-serving code over a socket
// pair and checks that the reply, if any, is a well-formed closing HTTP/1.1 reply.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "http/http_server.h"
#include "http/peer_watcher.h"
#include "http/serve.h"

namespace {

using namespace quillet::http;

void Dispatch(Connection& connection, const Request& request, Response& response) {
  if (request.document.find("throw") != std::string::npos) throw std::runtime_error("thrown");
  if (request.document.find("watch") != std::string::npos) {
    PeerWatch watch = connection.WatchPeerClose([] {});
  }
  response.content_type = "text/plain";
  response.charset = "utf-8";
  response.reason = request.content_type;
  response.body = request.document + "\n" + request.body.value_or("<none>");
}

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is written in full before the server reads; keep it within the socket buffers.
  if (size > 64 * 1024) return 0;
  static const Options options = [] {
    Options o;
    o.read_timeout_ms = 100;
    o.write_timeout_ms = 100;
    o.max_header_bytes = 2048;
    o.max_body_bytes = 4096;
    return o;
  }();
  static const DispatchFn dispatch = Dispatch;
  static const ErrorFn on_error = [](const Request&, Response&, std::string_view) {};
  static const RejectFn on_reject = [](const Request&, int, std::string_view) {};
  static const std::shared_ptr<PeerWatcher> watcher = std::make_shared<PeerWatcher>();
  static const ServeContext context{options, dispatch, on_error, on_reject, *watcher};

  int fds[2];
  Require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  int buffer = 512 * 1024;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = write(fds[0], data + sent, size - sent);
    Require(n > 0);
    sent += static_cast<size_t>(n);
  }
  Require(shutdown(fds[0], SHUT_WR) == 0);

  ServeConnection(fds[1], "127.0.0.1", 4242, context);
  close(fds[1]);

  std::string reply;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    reply.append(chunk, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (!reply.empty()) {
    Require(reply.rfind("HTTP/1.1 ", 0) == 0);
    Require(reply.find("\r\nConnection: close\r\n") != std::string::npos);
  }
  return 0;
}
