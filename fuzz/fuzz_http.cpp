// Feeds arbitrary bytes as one client's request to the connection-serving code over a socket
// pair and checks that the reply, if any, is a well-formed closing HTTP/1.1 reply, and that the
// acceptor's way (a first look that may answer at once, then a thread with the bytes read) gives
// the reply a connection thread alone gives.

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

// Writes `data` into one end of a fresh socket pair (then shuts that end for writing), lets
// `serve` serve the other end and returns the reply.
template <class Serve>
std::string Reply(const uint8_t* data, size_t size, Serve serve) {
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

  serve(fds[1]);
  close(fds[1]);

  std::string reply;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    reply.append(chunk, static_cast<size_t>(n));
  }
  close(fds[0]);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is written in full before the server reads; keep it within the socket buffers.
  if (size > 64 * 1024) return 0;
  static const auto make_options = [](bool at_once) {
    Options o;
    o.read_timeout_ms = 100;
    o.write_timeout_ms = 100;
    o.max_header_bytes = 2048;
    o.max_body_bytes = 4096;
    if (at_once) {
      o.answers_at_once = [](const Request& request) {
        return request.document.find("watch") == std::string::npos;
      };
    }
    return o;
  };
  static const Options options = make_options(false);
  static const Options at_once_options = make_options(true);
  static const DispatchFn dispatch = Dispatch;
  static const ErrorFn on_error = [](const Request&, Response&, std::string_view) {};
  static const RejectFn on_reject = [](const Request&, int, std::string_view) {};
  static const std::shared_ptr<PeerWatcher> watcher = std::make_shared<PeerWatcher>();
  static const ServeContext context{options, dispatch, on_error, on_reject, *watcher};
  static const ServeContext at_once_context{at_once_options, dispatch, on_error, on_reject,
                                            *watcher};

  const std::string reply = Reply(data, size, [](int fd) {
    ServeConnection(fd, "127.0.0.1", 4242, context);
  });
  if (!reply.empty()) {
    Require(reply.rfind("HTTP/1.1 ", 0) == 0);
    Require(reply.find("\r\nConnection: close\r\n") != std::string::npos);
  }
  const std::string acceptor_reply = Reply(data, size, [](int fd) {
    std::string read;
    std::string unsent;
    if (!ServeAtOnce(fd, "127.0.0.1", 4242, at_once_context, read, unsent)) {
      ServeConnection(fd, "127.0.0.1", 4242, at_once_context, read);
    } else if (!unsent.empty()) {
      FinishReply(fd, unsent, at_once_options.write_timeout_ms);
    }
  });
  // Which fault of a malformed request shows first depends on how its bytes came in (a head cut
  // short or bad), so a refusal may be another refusal; so may a head near the size limit,
  // which the parser measures from where each read began. Every other reply is the same to the
  // byte.
  const auto refused = [](const std::string& text) { return text.starts_with("HTTP/1.1 4"); };
  const auto too_large = [](const std::string& text) { return text.starts_with("HTTP/1.1 431 "); };
  if (too_large(reply) || too_large(acceptor_reply)) return 0;
  if (refused(reply)) {
    Require(refused(acceptor_reply));
  } else {
    Require(acceptor_reply == reply);
  }
  return 0;
}
