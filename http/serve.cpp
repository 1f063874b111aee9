#include "http/serve.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
// g++ 12 with sanitizers reports boost::optional inside Beast's parser as maybe-uninitialized
// (a known false positive of boost::optional); it is not ours to fix.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <cerrno>
#include <chrono>
#include <climits>
#include <limits>
#include <optional>

#include "common/hex.h"
#include "http/body_buffer.h"
#include "http/limits.h"
#include "http/peer_watcher.h"

namespace quillet::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// After a refused request the client may still be sending; closing with unread data would
// reset the connection and could destroy our reply before the client reads it. So the rest
// is read and dropped until the client closes, stops sending for a while, or the total time
// runs out.
constexpr int kDrainIdleMs = 1000;
constexpr int kDrainTotalMs = 10000;

// Milliseconds left until `deadline` for poll(): at least 1 while time is left, 0 when none
// is, -1 for no deadline.
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto now = Clock::now();
  if (now >= *deadline) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

// Waits until `fd` is ready for `events` or the deadline passes. False on time-out; errors of
// the socket itself are left for the next recv/send to report.
bool WaitReady(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = PollTimeout(deadline);
    if (timeout == 0) return false;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n == 0) continue;  // re-check the deadline: poll may wake early by rounding
    if (errno != EINTR) return true;
  }
}

// A blocking socket seen through a deadline: what Beast's synchronous read needs of a
// stream. Every read fails with beast::error::timeout once the deadline has passed.
class DeadlineSocket {
 public:
  explicit DeadlineSocket(int fd) : fd_(fd) {}

  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() != 0) return ReadSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  size_t ReadSome(void* data, size_t size, beast::error_code& ec) {
    for (;;) {
      ssize_t n = recv(fd_, data, size, MSG_DONTWAIT);
      if (n > 0) {
        ec = {};
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, beast::system_category());
        return 0;
      }
      if (!WaitReady(fd_, POLLIN, deadline_)) {
        ec = beast::error::timeout;
        return 0;
      }
    }
  }

  int fd_;
  std::optional<Clock::time_point> deadline_;
};

std::optional<Clock::time_point> DeadlineAfter(int ms) {
  if (ms <= 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(ms);
}

// Writes all of `parts`, or as much as the socket takes without waiting when `deadline` is
// kNoWait; otherwise gives up at the deadline. The bytes sent, or -1 on an error (the peer is
// gone).
constexpr std::optional<Clock::time_point> kNoWait = Clock::time_point::min();

ssize_t Send(int fd, std::initializer_list<std::string_view> parts,
             std::optional<Clock::time_point> deadline) {
  iovec iov[4];
  size_t count = 0;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    iov[count].iov_base = const_cast<char*>(part.data());
    iov[count].iov_len = part.size();
    ++count;
  }
  size_t total = 0;
  size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count - first;
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (deadline == kNoWait) break;
      if (!WaitReady(fd, POLLOUT, deadline)) return -1;
      continue;
    }
    total += static_cast<size_t>(n);
    size_t sent = static_cast<size_t>(n);
    while (first < count && sent >= iov[first].iov_len) {
      sent -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  return static_cast<ssize_t>(total);
}

// Writes all of `parts` or gives up at the deadline or on an error (the peer is gone).
bool SendAll(int fd, std::initializer_list<std::string_view> parts, int timeout_ms) {
  return Send(fd, parts, DeadlineAfter(timeout_ms)) >= 0;
}

// Reads and drops what the peer still sends (see kDrainIdleMs).
void Drain(int fd) {
  if (shutdown(fd, SHUT_WR) != 0) return;  // not connected any more: nothing to drain
  auto total_deadline = Clock::now() + std::chrono::milliseconds(kDrainTotalMs);
  auto deadline = std::min(total_deadline, Clock::now() + std::chrono::milliseconds(kDrainIdleMs));
  char scrap[16384];
  for (;;) {
    ssize_t n = recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
    if (n > 0) {
      deadline = std::min(total_deadline, Clock::now() + std::chrono::milliseconds(kDrainIdleMs));
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    if (!WaitReady(fd, POLLIN, deadline)) return;
  }
}

std::string_view StandardReason(int status) {
  if (status < 0 || status > 999) return {};
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string_view text(reason.data(), reason.size());
  if (!text.empty() && text.front() == '<') return {};  // "<unknown-status>"
  return text;
}

// The status line and headers of `response`, `extra` (whole header lines) among them.
std::string ResponseHead(const Response& response, std::string_view extra) {
  std::string head;
  head.reserve(160 + response.reason.size() + response.content_type.size() + extra.size());
  head += "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  head +=
      response.reason.empty() ? StandardReason(response.status) : std::string_view(response.reason);
  head += "\r\n";
  if (!response.content_type.empty()) {
    head += "Content-Type: ";
    head += response.content_type;
    if (!response.charset.empty()) {
      head += "; charset=";
      head += response.charset;
    }
    head += "\r\n";
  }
  head += extra;
  head += "Content-Length: ";
  head += std::to_string(response.body.size());
  head += "\r\nConnection: close\r\n\r\n";
  return head;
}

// Writes the reply; `head_only` leaves the body out but keeps its Content-Length.
void WriteResponse(int fd, const Response& response, bool head_only, std::string_view extra,
                   int timeout_ms) {
  const std::string head = ResponseHead(response, extra);
  SendAll(fd, {head, head_only ? std::string_view() : std::string_view(response.body)}, timeout_ms);
}

// The request body as Beast reads it: into a BodyBuffer (see body_buffer.h).
struct BodyStore {
  using value_type = BodyBuffer;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<uint64_t>& length, beast::error_code& ec) {
      body_.Begin(length ? std::optional<uint64_t>(*length) : std::nullopt);
      ec = {};
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t taken = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
           ++it) {
        net::const_buffer b = *it;
        if (!body_.Append(static_cast<const char*>(b.data()), b.size())) {
          ec = net::error::no_buffer_space;
          return taken;
        }
        taken += b.size();
      }
      ec = {};
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = bhttp::request_parser<BodyStore>;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

class ConnectionImpl final : public Connection {
 public:
  ConnectionImpl(int fd, PeerWatcher& watcher) : fd_(fd), watcher_(watcher) {}
  ~ConnectionImpl() override {
    if (watched_) watcher_.ForgetFd(fd_);
  }

  PeerWatch WatchPeerClose(std::function<void()> on_close) override {
    watched_ = true;
    return watcher_.Watch(fd_, std::move(on_close));
  }

 private:
  int fd_;
  PeerWatcher& watcher_;
  bool watched_ = false;
};

struct Refusal {
  int status = 0;  // 0: no reply, close quietly
  std::string reason;
};

Refusal ClassifyReadError(const beast::error_code& ec, const Options& options) {
  if (ec == beast::error::timeout) {
    return {408, "request not complete within " + std::to_string(options.read_timeout_ms) + " ms"};
  }
  if (ec == bhttp::error::header_limit) {
    return {431,
            "request header larger than " + std::to_string(options.max_header_bytes) + " bytes"};
  }
  if (ec == bhttp::error::body_limit) {
    return {413, "request body larger than " + std::to_string(options.max_body_bytes) + " bytes"};
  }
  if (ec == bhttp::error::end_of_stream) return {};  // closed before sending anything
  if (ec == bhttp::error::partial_message) {
    return {400, "connection closed before the request was complete"};
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
    return {400, "malformed request: " + ec.message()};
  }
  return {};  // socket error (reset and the like): nobody left to answer
}

void FillFromHeader(Request& request, const RequestParser& parser) {
  const auto& message = parser.get();
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.document = DecodeDocument(request.target);
  request.content_type = std::string(message[bhttp::field::content_type]);
}

void Refuse(int fd, const ServeContext& context, const Request& request, const Refusal& refusal,
            std::string_view extra_headers, bool drain) {
  if (context.on_reject) {
    try {
      context.on_reject(request, refusal.status, refusal.reason);
    } catch (...) {
      // The reply goes out whatever the report did.
    }
  }
  Response response;
  response.status = refusal.status;
  response.content_type = kRefusalContentType;
  response.body = refusal.reason;
  WriteResponse(fd, response, request.method == "HEAD", extra_headers,
                context.options.write_timeout_ms);
  if (drain) Drain(fd);
}

// A body that would pass the budget for bodies in flight: 503, counted for the rate-limited
// report (or, without one, passed to the reject callback like any refusal).
void RefuseOverBudget(int fd, const ServeContext& context, const Request& request, uint64_t wanted,
                      bool drain) {
  const BodyBudget& budget = *context.budget;
  std::string reason = "request body of " + std::to_string(wanted) +
                       " bytes would pass the budget of " + std::to_string(budget.limit()) +
                       " bytes for bodies in flight";
  if (context.reports != nullptr) {
    context.reports->Count(RefusalKind::kBodyBudget,
                           "503 to " + request.method + " " + request.target + " from " +
                               request.peer_address + ":" + std::to_string(request.peer_port) +
                               ": " + reason);
    Response response;
    response.status = 503;
    response.content_type = kRefusalContentType;
    response.body = std::move(reason);
    WriteResponse(fd, response, request.method == "HEAD", kRetryAfterHeader,
                  context.options.write_timeout_ms);
    if (drain) Drain(fd);
    return;
  }
  Refuse(fd, context, request, {503, std::move(reason)}, kRetryAfterHeader, drain);
}

void SetLimits(RequestParser& parser, const Options& options) {
  parser.header_limit(static_cast<uint32_t>(
      std::min<size_t>(options.max_header_bytes, std::numeric_limits<uint32_t>::max())));
  parser.body_limit(options.max_body_bytes);
}

// Hands the request to the dispatch function; a dispatch that throws leaves a 500 in
// `response` (and goes to the error handler).
void Answer(int fd, const ServeContext& context, const Request& request, Response& response) {
  ConnectionImpl connection(fd, context.watcher);
  std::string failure;
  bool failed = false;
  try {
    context.dispatch(connection, request, response);
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  } catch (...) {
    failed = true;
    failure = kUnknownErrorMessage;
  }
  if (!failed) return;
  response.status = 500;
  response.reason.clear();
  response.body = failure;
  response.body_is_stream = false;
  if (response.content_type.empty()) {
    response.content_type = kErrorContentType;
    response.charset = kErrorCharset;
  }
  if (context.on_error) {
    try {
      context.on_error(request, response, failure);
    } catch (...) {
      // The 500 goes out whatever the error handler did.
    }
  }
}

void ServeOne(int fd, std::string_view peer_address, uint16_t peer_port,
              const ServeContext& context, std::string_view read) {
  const Options& options = context.options;
  Request request;
  request.peer_address = std::string(peer_address);
  request.peer_port = peer_port;

  DeadlineSocket socket(fd);
  socket.set_deadline(DeadlineAfter(options.read_timeout_ms));
  RequestParser parser;
  SetLimits(parser, options);
  beast::flat_buffer buffer;
  if (!read.empty()) {
    buffer.commit(net::buffer_copy(buffer.prepare(read.size()), net::buffer(read)));
  }
  beast::error_code ec;

  bhttp::read_header(socket, buffer, parser, ec);
  if (ec) {
    Refusal refusal = ClassifyReadError(ec, options);
    if (refusal.status == 0) return;
    if (refusal.status != 431) FillFromHeader(request, parser);
    Refuse(fd, context, request, refusal, {}, refusal.status != 408);
    return;
  }
  FillFromHeader(request, parser);

  bhttp::verb verb = parser.get().method();
  if (verb != bhttp::verb::get && verb != bhttp::verb::head && verb != bhttp::verb::post) {
    Refuse(fd, context, request, {405, "method " + request.method + " not allowed"},
           std::string("Allow: ") + kAllowedMethods + "\r\n", true);
    return;
  }

  bool has_body = parser.chunked() || parser.content_length().has_value();
  // Held until the reply is out: the body's bytes count against the budget all that time.
  BudgetHold hold(context.budget);
  if (parser.content_length() && !hold.TryGrow(*parser.content_length())) {
    // Before the body is read (and before 100 Continue): the client may try again shortly.
    RefuseOverBudget(fd, context, request, *parser.content_length(), true);
    return;
  }
  parser.get().body().set_hold(&hold);
  if (!parser.is_done()) {
    auto expect = parser.get()[bhttp::field::expect];
    if (beast::iequals(expect, "100-continue") &&
        !SendAll(fd, {kContinueLine}, options.write_timeout_ms)) {
      return;  // the client is gone
    }
    bhttp::read(socket, buffer, parser, ec);
    if (ec) {
      // What was read of a refused body is given back before the refusal and its drain.
      const uint64_t got = parser.get().body().size();
      parser.get().body().Clear();
      hold.Release();
      if (parser.get().body().over_budget()) {
        RefuseOverBudget(fd, context, request, got + kBodyBlockBytes, true);
        return;
      }
      Refusal refusal = ClassifyReadError(ec, options);
      if (refusal.status == 0) return;
      Refuse(fd, context, request, refusal, {}, refusal.status != 408);
      return;
    }
  }
  if (has_body) request.body = parser.get().body().Take();

  Response response;
  Answer(fd, context, request, response);
  WriteResponse(fd, response, verb == bhttp::verb::head, {}, options.write_timeout_ms);
}

}  // namespace

std::string ServiceUnavailableReply(std::string_view reason) {
  Response response;
  response.status = 503;
  response.content_type = kRefusalContentType;
  response.body = std::string(reason);
  return ResponseHead(response, kRetryAfterHeader) + response.body;
}

std::string DecodeDocument(std::string_view target) {
  std::string_view path = target;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (StartsWithNoCase(path, scheme)) {
      size_t slash = path.find('/', scheme.size());
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
      break;
    }
  }
  path = path.substr(0, path.find('?'));
  std::string document;
  document.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    int high = -1;
    int low = -1;
    if (path[i] == '%' && i + 2 < path.size()) {
      high = HexDigitValue(path[i + 1]);
      low = HexDigitValue(path[i + 2]);
    }
    if (high >= 0 && low >= 0) {
      document += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      document += path[i];
    }
  }
  return document;
}

bool ServeAtOnce(int fd, std::string_view peer_address, uint16_t peer_port,
                 const ServeContext& context, std::string& read, std::string& unsent) {
  char bytes[kFirstReadBytes];
  ssize_t n;
  do {
    n = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return true;  // closed before sending anything: nobody to answer
  if (n < 0) {
    // Nothing has arrived yet: the thread waits for it. Other errors (a reset and the like)
    // leave nobody to answer.
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  const std::string_view got(bytes, static_cast<size_t>(n));
  const Options& options = context.options;
  if (!options.answers_at_once) {
    read.assign(got);
    return false;
  }
  // The owner decides from the request line, before anything is parsed: only a GET or HEAD
  // may be answered here, and anything else goes to a thread unparsed.
  const std::string_view method = got.starts_with("GET ")    ? "GET"
                                  : got.starts_with("HEAD ") ? "HEAD"
                                                             : "";
  const size_t target_end = method.empty() ? got.npos : got.find(' ', method.size() + 1);
  Request request;
  if (target_end != got.npos) {
    request.method = std::string(method);
    request.target = std::string(got.substr(method.size() + 1, target_end - method.size() - 1));
    request.document = DecodeDocument(request.target);
  }
  if (target_end == got.npos || !options.answers_at_once(request)) {
    read.assign(got);
    return false;
  }
  RequestParser parser;
  SetLimits(parser, options);
  beast::error_code ec;
  const size_t used = parser.put(net::buffer(got), ec);
  // Only a whole request without a body, and nothing after it, is served here; anything
  // else, refusals included, takes the thread's path with the bytes read so far.
  const bhttp::verb verb = parser.get().method();
  const bool whole = !ec && parser.is_done() && used == got.size() &&
                     (verb == bhttp::verb::get || verb == bhttp::verb::head) && !parser.chunked() &&
                     !parser.content_length().has_value();
  if (!whole) {
    read.assign(got);
    return false;
  }
  // Method, target and document came from the request line, which the parser read alike.
  request.content_type = std::string(parser.get()[bhttp::field::content_type]);
  request.peer_address = std::string(peer_address);
  request.peer_port = peer_port;
  Response response;
  Answer(fd, context, request, response);
  const std::string head = ResponseHead(response, {});
  const std::string_view body =
      verb == bhttp::verb::head ? std::string_view() : std::string_view(response.body);
  const ssize_t sent = Send(fd, {head, body}, kNoWait);
  if (sent < 0) return true;  // the peer is gone
  const size_t taken = static_cast<size_t>(sent);
  if (taken < head.size()) {
    unsent.assign(head, taken);
    unsent += body;
  } else {
    unsent.assign(body.substr(taken - head.size()));
  }
  return true;
}

void ServeConnection(int fd, std::string_view peer_address, uint16_t peer_port,
                     const ServeContext& context, std::string_view read) {
  try {
    ServeOne(fd, peer_address, peer_port, context, read);
  } catch (...) {
    // Out of memory and the like while serving one peer: that connection ends, the server
    // goes on.
  }
}

void FinishReply(int fd, std::string_view unsent, int timeout_ms) {
  SendAll(fd, {unsent}, timeout_ms);
}

}  // namespace quillet::http
