/*
 * Implements a blocking one-request HTTP/1.1 client. BuildRequest turns a RequestSpec into bytes,
 * ClientConnection connects a non-blocking socket and moves bytes with send and recv, and
 * ParseReply splits the received bytes into status line, headers and body. Every wait goes through
 * WaitReady, which polls the socket against a Deadline made at the start of each step, and also
 * polls a cancel descriptor when one is given. Exchange runs connect, SendAll, ReadToEnd and
 * ParseReply in that order under one deadline. ReadToEnd only finishes when the server closes,
 * which the Connection: close header from BuildRequest asks for.
 */
#include "tools/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "common/errno_text.h"
#include "common/protocol.h"

namespace quillet::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
constexpr size_t kReadChunk = 64 * 1024;

// A deadline counted from construction; kNoTimeout never passes.
class Deadline {
 public:
  explicit Deadline(int timeout_ms)
      : unlimited_(timeout_ms < 0), end_(Clock::now() + std::chrono::milliseconds(timeout_ms)) {}

  // Milliseconds left for poll(): -1 without limit, 0 once passed.
  int RemainingMs() const {
    if (unlimited_) return -1;
    // Rounding up keeps poll from waking early: with 0.3 ms left it gets 1, not 0, so it waits out
    // the deadline instead of timing out before it.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }

 private:
  bool unlimited_;
  Clock::time_point end_;
};

// Waits until `fd` is ready for `events`. Throws TimeoutError / CancelledError.
void WaitReady(int fd, short events, const Deadline& deadline, int cancel_fd, const char* what) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    const int count = poll(fds, cancel_fd >= 0 ? 2 : 1, deadline.RemainingMs());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(ErrnoMessage("poll", errno));
    }
    // poll returning 0 means the remaining time ran out; once the deadline has passed RemainingMs
    // gives 0, so poll returns at once and this throws.
    if (count == 0) throw TimeoutError(std::string(what) + ": timed out");
    // Cancellation is checked before readiness, so a readable cancel descriptor wins even when the
    // socket is ready too.
    if (cancel_fd >= 0 && fds[1].revents != 0)
      throw CancelledError(std::string(what) + ": cancelled");
    // Any revents counts, POLLERR and POLLHUP included; the caller's next send, recv or getsockopt
    // then reports the error.
    if (fds[0].revents != 0) return;
  }
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Concatenates the chunk data: each chunk is a hex size line, with extensions after ';' dropped,
// then that many bytes and CRLF. "4\r\nWiki\r\n0\r\n\r\n" gives "Wiki": size 4 takes four bytes
// and the CRLF, then size 0 returns.
std::string DecodeChunked(std::string_view data) {
  std::string body;
  for (;;) {
    const size_t line_end = data.find(kLineEnd);
    if (line_end == std::string_view::npos) throw std::runtime_error("chunked body: no size line");
    std::string_view size_text = data.substr(0, line_end);
    size_text = size_text.substr(0, size_text.find(';'));
    size_t size = 0;
    const auto [end, error] =
        std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    // end must reach the end of the size text, so "4x" is rejected rather than read as 4.
    if (error != std::errc() || end != size_text.data() + size_text.size() || size_text.empty()) {
      throw std::runtime_error("chunked body: bad chunk size");
    }
    data.remove_prefix(line_end + kLineEnd.size());
    if (size == 0) return body;  // trailers, if any, are not used
    if (size > data.size() || data.size() - size < kLineEnd.size()) {
      throw std::runtime_error("chunked body: truncated");
    }
    body.append(data.substr(0, size));
    data.remove_prefix(size + kLineEnd.size());
  }
}

}  // namespace

// Scans in received order, so the first of repeated headers wins; equal length plus the case-blind
// prefix compare makes a whole-name match.
std::optional<std::string> Reply::FindHeader(std::string_view name) const {
  for (const Header& header : headers) {
    if (header.name.size() == name.size() && StartsWithNoCase(header.name, name)) {
      return header.value;
    }
  }
  return std::nullopt;
}

RequestSpec XmlPost(std::string target, std::string body) {
  RequestSpec request;
  request.method = "POST";
  request.target = std::move(target);
  request.content_type = protocol::kXmlContentType;
  request.body = std::move(body);
  return request;
}

// Order: request line, Host, Connection: close, Content-Type if set, Content-Length if a body is
// present (an empty body gives 0), extra headers as given, the blank line, then the body.
std::string BuildRequest(const RequestSpec& request, std::string_view host_header) {
  std::string text;
  text.reserve(128 + (request.body ? request.body->size() : 0));
  text.append(request.method).append(" ").append(request.target).append(" HTTP/1.1\r\n");
  text.append("Host: ").append(host_header).append(kLineEnd);
  text.append("Connection: close\r\n");
  if (!request.content_type.empty()) {
    text.append("Content-Type: ").append(request.content_type).append(kLineEnd);
  }
  if (request.body) {
    text.append("Content-Length: ").append(std::to_string(request.body->size())).append(kLineEnd);
  }
  for (const Header& header : request.extra_headers) {
    text.append(header.name).append(": ").append(header.value).append(kLineEnd);
  }
  text.append(kLineEnd);
  if (request.body) text.append(*request.body);
  return text;
}

// Each pass of the loop parses one header block from a view over raw, so a 100 Continue block
// followed by a 200 block leaves the 200's status, reason and headers.
Reply ParseReply(std::string raw, bool head_request) {
  Reply reply;
  reply.raw = std::move(raw);
  std::string_view rest = reply.raw;
  for (;;) {
    const size_t head_end = rest.find(kHeaderEnd);
    if (head_end == std::string_view::npos) throw std::runtime_error("reply: incomplete header");
    std::string_view head = rest.substr(0, head_end);
    rest.remove_prefix(head_end + kHeaderEnd.size());

    size_t line_end = head.find(kLineEnd);
    std::string_view status_line = head.substr(0, line_end);
    head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    const size_t first_space = status_line.find(' ');
    if (first_space == std::string_view::npos || !status_line.starts_with("HTTP/")) {
      throw std::runtime_error("reply: bad status line");
    }
    reply.version = std::string(status_line.substr(0, first_space));
    std::string_view after = status_line.substr(first_space + 1);
    // From "HTTP/1.1 200 OK": version "HTTP/1.1", code "200" gives 200, reason "OK"; with nothing
    // after the code the reason is empty.
    const std::string_view code = after.substr(0, 3);
    if (code.size() != 3 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw std::runtime_error("reply: bad status code");
    }
    const int status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    reply.status = status;
    after.remove_prefix(3);
    if (!after.empty() && after.front() == ' ') after.remove_prefix(1);
    reply.reason = std::string(after);

    reply.headers.clear();
    while (!head.empty()) {
      line_end = head.find(kLineEnd);
      std::string_view line = head.substr(0, line_end);
      head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) throw std::runtime_error("reply: bad header line");
      reply.headers.push_back(
          {std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
    }
    // An interim answer (100 Continue) precedes the real one.
    if (status < 100 || status > 199) break;
  }

  // A HEAD reply ends at its header block even when it sends Content-Length, so later bytes are
  // kept apart rather than taken as a body.
  if (head_request) {
    reply.head_remainder = std::string(rest);
    return reply;
  }
  const std::optional<std::string> transfer = reply.FindHeader("Transfer-Encoding");
  const std::optional<std::string> length = reply.FindHeader("Content-Length");
  // Chunked decoding is tried before Content-Length; with neither header the body is every
  // remaining byte, the connection's close marking its end.
  if (transfer && StartsWithNoCase(*transfer, "chunked")) {
    reply.body = DecodeChunked(rest);
  } else if (length) {
    size_t size = 0;
    const auto [end, error] =
        std::from_chars(length->data(), length->data() + length->size(), size);
    if (error != std::errc() || end != length->data() + length->size()) {
      throw std::runtime_error("reply: bad Content-Length");
    }
    // Bytes past Content-Length stay out of body but remain in raw.
    if (rest.size() < size) throw std::runtime_error("reply: body shorter than Content-Length");
    reply.body = std::string(rest.substr(0, size));
  } else {
    reply.body = std::string(rest);
  }
  return reply;
}

// Tries each resolved address in turn; the first that connects sets fd_ and host_header_. A failed
// socket or connect moves on, keeping its message, but a timeout or poll failure throws at once.
// If every address fails the last message is thrown.
ClientConnection::ClientConnection(const std::string& host, uint16_t port, int timeout_ms) {
  const Deadline deadline(timeout_ms);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) throw std::runtime_error(host + ": " + gai_strerror(resolved));
  // Frees the address list on every exit, the throws below included.
  struct Release {
    addrinfo* list;
    ~Release() { freeaddrinfo(list); }
  } release{found};

  std::string last_error = host + ": no address";
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    const int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address->ai_protocol);
    if (fd < 0) {
      last_error = ErrnoMessage("socket", errno);
      continue;
    }
    fd_.Reset(fd);  // owned from here: a constructor that throws closes it with its members
    // A non-blocking connect usually returns EINPROGRESS; writability marks completion and
    // SO_ERROR tells success from failure.
    if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_error = ErrnoMessage("connect", errno);
        Close();
        continue;
      }
      try {
        WaitReady(fd, POLLOUT, deadline, -1, "connect");
      } catch (...) {
        Close();
        throw;
      }
      int error = 0;
      socklen_t size = sizeof(error);
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error != 0) {
        last_error = ErrnoMessage("connect", error);
        Close();
        continue;
      }
    }
    host_header_ =
        address->ai_family == AF_INET6 ? "[" + host + "]:" + service : host + ":" + service;
    return;
  }
  throw std::runtime_error(last_error);
}

uint16_t ClientConnection::local_port() const {
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error(ErrnoMessage("getsockname", errno));
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// Loops over partial sends; EAGAIN waits for writability under one deadline counted from this
// call. MSG_NOSIGNAL makes a closed peer give an error instead of raising SIGPIPE.
void ClientConnection::SendAll(std::string_view bytes, int timeout_ms, int cancel_fd) {
  const Deadline deadline(timeout_ms);
  while (!bytes.empty()) {
    const ssize_t sent = send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      throw std::runtime_error(ErrnoMessage("send", errno));
    WaitReady(fd_.get(), POLLOUT, deadline, cancel_fd, "send");
  }
}

// Appends recv chunks until recv returns 0 at the peer's close; the deadline bounds the whole
// read, not each wait.
std::string ClientConnection::ReadToEnd(int timeout_ms, int cancel_fd) {
  const Deadline deadline(timeout_ms);
  std::string data;
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t got = recv(fd_.get(), buffer, sizeof(buffer), 0);
    if (got > 0) {
      data.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) return data;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitReady(fd_.get(), POLLIN, deadline, cancel_fd, "read");
      continue;
    }
    // A server that closes with our bytes unread resets the connection after its answer.
    if (errno == ECONNRESET && !data.empty()) return data;
    throw std::runtime_error(ErrnoMessage("recv", errno));
  }
}

void ClientConnection::Close() {
  // A failing close still releases the descriptor on Linux; nothing is left to undo.
  (void)fd_.Close();
}

// The deadline starts before connecting, so all steps share timeout_ms: connect gets it whole,
// send and read get what remains.
Reply Exchange(const std::string& host, uint16_t port, const RequestSpec& request, int timeout_ms,
               int cancel_fd) {
  const Deadline deadline(timeout_ms);
  ClientConnection connection(host, port, timeout_ms);
  connection.SendAll(BuildRequest(request, connection.host_header()), deadline.RemainingMs(),
                     cancel_fd);
  // RemainingMs gives 0 once the deadline passed; the read then times out at once.
  std::string raw =
      connection.ReadToEnd(timeout_ms < 0 ? kNoTimeout : deadline.RemainingMs(), cancel_fd);
  return ParseReply(std::move(raw), request.method == "HEAD");
}

// Same steps as Exchange without BuildRequest or ParseReply, so malformed requests and replies
// pass through as plain bytes.
std::string ExchangeRaw(const std::string& host, uint16_t port, std::string_view bytes,
                        int timeout_ms) {
  const Deadline deadline(timeout_ms);
  ClientConnection connection(host, port, timeout_ms);
  connection.SendAll(bytes, deadline.RemainingMs());
  return connection.ReadToEnd(timeout_ms < 0 ? kNoTimeout : deadline.RemainingMs());
}

// Accepts only a whole decimal number: "8080" gives 8080, while "", "80x", "-1" and "70000" give
// nullopt.
std::optional<uint16_t> ParsePortArgument(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace quillet::tools
