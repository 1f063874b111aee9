/*
 * Exercises the HTTP server end to end over loopback sockets. RawClient writes exact bytes and
 * reads with a time bound, and ParseReply splits what comes back into a status line, lower-cased
 * headers and a body. HttpServerTest starts a server on a kernel-chosen port. Its callbacks append
 * requests, errors, rejections and reports to vectors guarded by mu_, while a swappable handler
 * decides each reply; with no handler the decoded document is echoed. LongPoll stands for handlers
 * that block until WatchPeerClose reports the peer gone, so tests can hold server threads and then
 * release them by closing clients.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/http_server.h"
#include "http/peer_watcher.h"
#include "http/serve.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

namespace quillet::http {
namespace {

using ::quillet::testing::WaitUntil;

// Upper bound of every wait; reached only when something is broken.
constexpr auto kBound = ::quillet::testing::kWaitBound;

// A client over a plain socket, for exact bytes on the wire.
class RawClient {
 public:
  // `source`: the IPv4 address to send from (any of 127.0.0.0/8 is this machine).
  RawClient(int family, uint16_t port, const char* source = nullptr) {
    // The socket is created close-on-exec, so it does not leak into an exec'd program. A failure
    // throws before anything else is set up.
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // Binding the source address with a zero port before connect fixes the address the server sees
    // as the peer, while the kernel still picks the port. On failure the descriptor is closed
    // here, because a constructor that throws never runs the destructor.
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
          bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        close(fd_);
        throw std::runtime_error(std::string("cannot send from ") + source);
      }
    }
    sockaddr_storage address{};
    socklen_t length;
    // Any family other than AF_INET6 is treated as IPv4. Either way the target is the loopback
    // address and the given port in network byte order, and length tells connect how much of the
    // sockaddr_storage is used.
    if (family == AF_INET6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      v6.sin6_port = htons(port);
      length = sizeof v6;
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4.sin_port = htons(port);
      length = sizeof v4;
    }
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      // errno is saved first because close could overwrite it, so the thrown std::system_error
      // carries the connect error itself.
      int error = errno;
      close(fd_);
      throw std::system_error(error, std::generic_category(), "connect");
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Reads back the port the kernel chose for this end, which the server should report as the
  // request's peer_port. The address family decides which structure the port is read from.
  uint16_t local_port() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  }

  // Loops because send may take fewer bytes than it was given. MSG_NOSIGNAL turns a peer that
  // already closed into an error return instead of a SIGPIPE that would end the test process. Any
  // error or zero count throws.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Half-close: the server reads end of input, while this side can still read the reply.
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Reads until `stop` holds for what arrived, the peer closes, or the bound passes.
  std::string ReadUntil(const std::function<bool(const std::string&)>& stop) {
    std::string data;
    // One deadline covers the whole read, so many small arrivals cannot stretch it past kBound.
    // The time left is recomputed before each poll.
    auto until = std::chrono::steady_clock::now() + kBound;
    // stop is tested before every read, even on empty data. A poll that times out or fails, or a
    // recv of zero (the peer closed) or less, ends the loop and returns what arrived so far.
    while (!stop(data)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[65536];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }
  std::string ReadAll() {
    // The predicate never holds, so this reads until the peer closes or the bound passes.
    return ReadUntil([](const std::string&) { return false; });
  }
  // Reads until the peer closes: what arrived, and whether the close was orderly (a reset,
  // or a time-out, gives false).
  std::pair<std::string, bool> ReadToOrderlyClose() {
    std::string data;
    auto until = std::chrono::steady_clock::now() + kBound;
    // Unlike ReadUntil, this tells the endings apart. A recv of zero is the peer's orderly close.
    // A recv error such as a reset, a failed poll or the deadline all give false, along with the
    // bytes read so far.
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return {data, false};
      }
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return {data, true};
      if (n < 0) return {data, false};
      data.append(buffer, static_cast<size_t>(n));
    }
  }
  // Reads one whole reply (its head and Content-Length bytes), as a client that stops at the
  // reply's end.
  std::string ReadReply() {
    // Stops once the head's blank line has arrived and, if a Content-Length header lies inside the
    // head, that many body bytes after it; a match found past the head is body text and is
    // ignored. Example: a head ending at offset 40 with Content-Length: 5 needs 40 + 4 + 5 = 49
    // bytes. std::stoul reads the digits and stops at the CR.
    return ReadUntil([](const std::string& data) {
      size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      size_t at = data.find("Content-Length: ");
      if (at == std::string::npos || at > end) return true;
      return data.size() >= end + 4 + std::stoul(data.substr(at + 16));
    });
  }

 private:
  int fd_ = -1;
};

// One parsed reply. When complete is false, the peer closed or the bound passed before the head
// ended, and only status_line is filled.
struct Reply {
  std::string status_line;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool complete = false;  // the head ended with an empty line
};

// Without the blank line only the first line is kept. Otherwise the head is split on CRLF. The
// first line is the status line, and each later line is cut at its first colon, with the name
// lower-cased and leading spaces dropped from the value. A repeated header keeps its last value,
// and everything after the blank line is the body, unparsed.
Reply ParseReply(const std::string& raw) {
  Reply reply;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    reply.status_line = raw.substr(0, raw.find("\r\n"));
    return reply;
  }
  reply.complete = true;
  std::string head = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  size_t line_end = head.find("\r\n");
  reply.status_line = head.substr(0, line_end);
  while (line_end != std::string::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers[name] = value;
  }
  return reply;
}

// Binding the IPv6 loopback address at port zero shows whether this machine has one, so the
// dual-stack test can skip instead of failing to connect.
bool Ipv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// A long poll: the handler waits until its peer leaves, and nothing else ends the wait.
struct LongPoll {
  std::mutex mu;
  std::condition_variable changed;
  // Counters guarded by mu and signalled on changed: handlers that reached the wait, watch
  // callbacks that ran, and handlers that finished.
  int waiting = 0;
  int peer_gone = 0;
  int ended = 0;

  // The watch is made before the lock and outlives it, because lock is declared later and so is
  // destroyed first. A callback running at that moment can therefore still take mu.
  void Serve(Connection& connection, Response& response) {
    bool gone = false;
    PeerWatch watch = connection.WatchPeerClose([&] {
      std::lock_guard lock(mu);
      gone = true;
      ++peer_gone;
      changed.notify_all();
    });
    std::unique_lock lock(mu);
    ++waiting;
    changed.notify_all();
    // Stop ends the wait too: it shuts the socket down, which fires the watch.
    changed.wait(lock, [&] { return gone; });
    response.body = gone ? "gone" : "still there";
    ++ended;
    changed.notify_all();
  }
  // done runs under mu, so it may read the counters directly. The result is false if done did not
  // hold within kBound.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kBound, done);
  }
  // Reads one of this struct's counters under mu, for a caller that holds no lock.
  int Get(const int& field) {
    std::lock_guard lock(mu);
    return field;
  }
};

// What the rejection callback received: the request as far as it was parsed, the status sent and
// the reason text.
struct Rejection {
  Request request;
  int status;
  std::string reason;
};

// A server on port 0 whose callbacks record what they see. `handler` is the dispatch
// function under test; by default it echoes the document.
class HttpServerTest : public ::testing::Test {
 protected:
  // Forcing port zero lets the kernel pick a free port, read back through server_->port(), so
  // tests never collide on a fixed one. After the options come the dispatch, error, rejection and
  // report callbacks, and each records under mu_.
  void StartServer(Options options = {}) {
    options.port = 0;
    server_ = std::make_unique<HttpServer>(
        options,
        [this](Connection& connection, const Request& request, Response& response) {
          {
            std::lock_guard lock(mu_);
            requests_.push_back(request);
            // The thread id and name recorded for each request let tests check thread reuse and
            // whether the acceptor thread served it. A thread name fits in 16 bytes with its
            // terminating NUL.
            thread_ids_.insert(gettid());
            char name[16] = "";
            pthread_getname_np(pthread_self(), name, sizeof name);
            served_on_.emplace_back(name);
          }
          // The handler is copied under mu_ and called without it. A handler that blocks for a
          // long poll then holds no lock, and SetHandler can swap handlers meanwhile.
          std::function<void(Connection&, const Request&, Response&)> handler;
          {
            std::lock_guard lock(mu_);
            handler = handler_;
          }
          // With no handler set, the decoded document is echoed. Most tests rely on this to tell
          // which request a reply belongs to.
          if (handler) {
            handler(connection, request, response);
          } else {
            response.content_type = "text/plain";
            response.body = request.document;
          }
        },
        [this](const Request& request, Response& response, std::string_view message) {
          // Records the reply as it stood when the error callback ran, together with the message.
          std::lock_guard lock(mu_);
          errors_.push_back(
              {request.document, response.status, response.body, std::string(message)});
        },
        [this](const Request& request, int status, std::string_view reason) {
          std::lock_guard lock(mu_);
          rejections_.push_back({request, status, std::string(reason)});
        },
        [this](std::string_view text) {
          // Reports are the server's notices as free text, and each one wakes WaitForRefusals.
          std::lock_guard lock(mu_);
          reports_.emplace_back(text);
          reported_.notify_all();
        });
    server_->Start();
  }

  // Sends `raw` as one request (then half-closes when asked) and returns the whole reply.
  Reply Exchange(std::string_view raw, int family = AF_INET, bool half_close = false) {
    // Each call opens its own connection. ReadReply stops at the reply's end, so the result does
    // not wait for the server to close. half_close ends the sending side after the request.
    RawClient client(family, server_->port());
    client.Send(raw);
    if (half_close) client.ShutdownWrite();
    return ParseReply(client.ReadReply());
  }

  void SetHandler(std::function<void(Connection&, const Request&, Response&)> handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  // Every request becomes a long poll on long_poll_, which is returned.
  LongPoll& ServeLongPolls() {
    LongPoll& long_poll = long_poll_;
    SetHandler([&long_poll](Connection& connection, const Request&, Response& response) {
      long_poll.Serve(connection, response);
    });
    return long_poll;
  }

  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<Rejection> rejections() {
    std::lock_guard lock(mu_);
    return rejections_;
  }
  // Waits until the server's reports containing `needle` add up to `count` refusals (each
  // report ends with "(N since the last report)"); the reports seen.
  std::vector<std::string> WaitForRefusals(std::string_view needle, int count) {
    std::unique_lock lock(mu_);
    std::vector<std::string> seen;
    // The sum is recomputed over every report on each wake-up, so seen always holds all matching
    // reports. rfind finds the last " (" and std::stoi reads the count after it, so "... (3 since
    // the last report)" adds 3. If kBound passes first, the reports seen so far are still
    // returned.
    reported_.wait_for(lock, kBound, [&] {
      seen.clear();
      int total = 0;
      for (const std::string& report : reports_) {
        if (report.find(needle) == std::string::npos) continue;
        seen.push_back(report);
        const size_t open = report.rfind(" (");
        total += std::stoi(report.substr(open + 2));
      }
      return total >= count;
    });
    return seen;
  }

  struct ErrorSeen {
    std::string document;
    int status;
    std::string body;
    std::string message;
  };

  LongPoll long_poll_;  // outlives the server, whose threads may still be in it
  std::unique_ptr<HttpServer> server_;
  // Guards handler_ and the recording members below, which server threads write while the test
  // thread reads.
  std::mutex mu_;
  std::function<void(Connection&, const Request&, Response&)> handler_;
  std::vector<Request> requests_;
  std::vector<Rejection> rejections_;
  std::vector<std::string> reports_;
  std::condition_variable reported_;
  std::vector<ErrorSeen> errors_;
  std::set<pid_t> thread_ids_;
  std::vector<std::string> served_on_;  // the name of the thread that served each request
};

// The query after ? is dropped before decoding, so its escapes never matter. Every %XX in the path
// becomes its byte, slashes and NUL included, while + and escapes that are cut short or not hex
// stay as written. An absolute-form target loses its scheme, in either case, and its authority. An
// empty path becomes /, and an empty target stays empty.
TEST(DecodeDocumentTest, PathIsDecodedAndQueryDropped) {
  struct Row {
    const char* name;
    std::string target;
    std::string document;
  };
  const Row rows[] = {
      {"plain", "/getjob", "/getjob"},
      {"query dropped", "/getjob?x=1&y=%41", "/getjob"},
      {"percent bytes", "/a%20b%2Fc%41", "/a b/cA"},
      {"plus stays", "/a+b", "/a+b"},
      {"broken escapes stay", "/%zz/%4/%", "/%zz/%4/%"},
      {"high byte and NUL", "/%FF%00x", std::string("/\xFF\0x", 4)},
      {"absolute form", "http://host:1220/TerminalXMLCall?a", "/TerminalXMLCall"},
      {"absolute form without path", "HTTP://host", "/"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DecodeDocument(row.target), row.document);
  }
}

// Each row goes over its own connection, and the reply carries Connection: close, so ReadAll
// returns once the server closes. body is nullopt when the request declared no body and an empty
// string for Content-Length: 0, so absent and empty stay apart. A chunk extension such as ;ext=1
// is skipped.
TEST_F(HttpServerTest, RequestsReachDispatchWithTheirFields) {
  StartServer();
  struct Row {
    const char* name;
    std::string raw;
    std::string method;
    std::string target;
    std::string document;
    std::optional<std::string> body;
    std::string content_type;
  };
  const Row rows[] = {
      {"GET without body", "GET /getjob?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/getjob?x=1",
       "/getjob", std::nullopt, ""},
      {"POST with empty body", "POST /putresult HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "POST",
       "/putresult", "/putresult", "", ""},
      {"POST with body", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nab\r\nc", "POST", "/x", "/x",
       "ab\r\nc", ""},
      {"chunked body",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n"
       "0\r\n\r\n",
       "POST", "/c", "/c", "hello world", ""},
      {"chunked empty", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "POST",
       "/c", "/c", "", ""},
      {"form body kept",
       "POST /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 7\r\n\r\na=1&b=2",
       "POST", "/f", "/f", "a=1&b=2", "application/x-www-form-urlencoded"},
      {"HTTP/1.0 GET", "GET /%41b HTTP/1.0\r\n\r\n", "GET", "/%41b", "/Ab", std::nullopt, ""},
      {"HEAD", "HEAD / HTTP/1.1\r\n\r\n", "HEAD", "/", "/", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient client(AF_INET, server_->port());
    // Taken before sending, to check that the server reports exactly this port as the peer's.
    uint16_t client_port = client.local_port();
    client.Send(row.raw);
    Reply reply = ParseReply(client.ReadAll());
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.headers["connection"], "close");
    auto seen = requests();
    ASSERT_FALSE(seen.empty());
    const Request& request = seen.back();
    EXPECT_EQ(request.method, row.method);
    EXPECT_EQ(request.target, row.target);
    EXPECT_EQ(request.document, row.document);
    EXPECT_EQ(request.body, row.body);
    EXPECT_EQ(request.content_type, row.content_type);
    EXPECT_EQ(request.peer_address, "127.0.0.1");
    EXPECT_EQ(request.peer_port, client_port);
  }
  EXPECT_TRUE(rejections().empty());
}

// One listening port takes both families. An IPv4 peer is shown in dotted form rather than as an
// IPv4-mapped IPv6 address. The IPv6 part is skipped on machines without an IPv6 loopback.
TEST_F(HttpServerTest, ServesIpv4AndIpv6OnOnePort) {
  StartServer();
  Reply v4 = Exchange("GET /four HTTP/1.1\r\n\r\n", AF_INET);
  EXPECT_EQ(v4.body, "/four");
  if (!Ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  Reply v6 = Exchange("GET /six HTTP/1.1\r\n\r\n", AF_INET6);
  EXPECT_EQ(v6.body, "/six");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].peer_address, "127.0.0.1");  // never the ::ffff: mapped form
  EXPECT_EQ(seen[1].peer_address, "::1");
}

// The peer's address as the handler sees it: one, two and three digits in each place.
TEST_F(HttpServerTest, PeerAddressIsWrittenInDottedDecimal) {
  StartServer();
  for (const char* source : {"127.0.0.1", "127.10.100.255", "127.0.9.99", "127.255.0.10"}) {
    SCOPED_TRACE(source);
    RawClient client(AF_INET, server_->port(), source);
    client.Send("GET /from HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ParseReply(client.ReadAll()).body, "/from");
    auto seen = requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().peer_address, source);
  }
}

// The handler copies a whole Response into the reply. An empty reason gets the standard phrase for
// the status, and a charset is appended to the content type as "; charset=". No Content-Type
// header is sent when the type is empty, and Content-Length always equals the body size.
TEST_F(HttpServerTest, ReplyHeadShowsStatusReasonAndContentType) {
  struct Row {
    const char* name;
    Response response;
    std::string status_line;
    std::optional<std::string> content_type;  // nullopt: no Content-Type header
  };
  const Row rows[] = {
      {"custom reason", {500, "no job", "", "", "", false}, "HTTP/1.1 500 no job", std::nullopt},
      {"standard reason", {404, "", "", "", "", false}, "HTTP/1.1 404 Not Found", std::nullopt},
      {"type and charset",
       {200, "", "text/html", "utf-8", "<html></html>", false},
       "HTTP/1.1 200 OK",
       "text/html; charset=utf-8"},
      {"type only",
       {200, "", "application/xml", "", "<a/>", true},
       "HTTP/1.1 200 OK",
       "application/xml"},
  };
  StartServer();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetHandler(
        [&row](Connection&, const Request&, Response& response) { response = row.response; });
    Reply reply = Exchange("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.status_line, row.status_line);
    if (row.content_type) {
      EXPECT_EQ(reply.headers["content-type"], *row.content_type);
    } else {
      EXPECT_EQ(reply.headers.count("content-type"), 0u);
    }
    EXPECT_EQ(reply.headers["content-length"], std::to_string(row.response.body.size()));
    EXPECT_EQ(reply.headers["connection"], "close");
    EXPECT_EQ(reply.body, row.response.body);
  }
}

// A HEAD reply states the length the body would have, here 10, but sends no body bytes. complete
// shows the head still ended with its blank line.
TEST_F(HttpServerTest, HeadSendsTheLengthButNoBody) {
  StartServer();
  SetHandler([](Connection&, const Request&, Response& response) {
    response.content_type = "text/html";
    response.body = "0123456789";
  });
  Reply reply = Exchange("HEAD / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(reply.complete);
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.headers["content-length"], "10");
  EXPECT_EQ(reply.body, "");
}

// A thrown exception becomes a 500 with its what() text as the body, replacing any reason and body
// the handler set before throwing. A content type the handler set is kept; otherwise the default
// HTML type with its charset is used. An exception not derived from std::exception gives
// kUnknownErrorMessage.
TEST_F(HttpServerTest, HandlerFailureBecomes500WithItsMessage) {
  struct Row {
    const char* name;
    std::function<void(Response&)> fail;
    std::string body;
    std::string content_type;
  };
  const Row rows[] = {
      {"std exception",
       [](Response& r) {
         r.reason = "half set";
         r.body = "partial";
         throw std::runtime_error("Unknown terminal command");
       },
       "Unknown terminal command", "text/html; charset=ISO-8859-1"},
      {"content type kept",
       [](Response& r) {
         r.content_type = "application/xml";
         throw std::logic_error("bad document");
       },
       "bad document", "application/xml"},
      {"non-std exception", [](Response&) { throw 42; }, kUnknownErrorMessage,
       "text/html; charset=ISO-8859-1"},
  };
  StartServer();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetHandler([&row](Connection&, const Request&, Response& response) { row.fail(response); });
    Reply reply = Exchange("POST /TerminalXMLCall HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_EQ(reply.status_line, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(reply.body, row.body);
    EXPECT_EQ(reply.headers["content-type"], row.content_type);
    // errors_ is written by a server thread under mu_, so it is read under the same lock.
    std::lock_guard lock(mu_);
    ASSERT_FALSE(errors_.empty());
    // The error handler ran before the reply left and saw the reply as it was sent.
    EXPECT_EQ(errors_.back().document, "/TerminalXMLCall");
    EXPECT_EQ(errors_.back().status, 500);
    EXPECT_EQ(errors_.back().body, row.body);
    EXPECT_EQ(errors_.back().message, row.body);
  }
}

// A method other than GET, HEAD or POST never reaches the handler. The rejection callback gets the
// peer's address and port and a decoded document: the query is dropped and the trailing slash
// kept.
TEST_F(HttpServerTest, OtherMethodsGet405WithAllow) {
  StartServer();
  RawClient client(AF_INET, server_->port());
  uint16_t client_port = client.local_port();
  client.Send("DELETE /getjob/?q HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  Reply reply = ParseReply(client.ReadAll());
  EXPECT_EQ(reply.status_line, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(reply.headers["allow"], "GET, HEAD, POST");
  EXPECT_EQ(reply.headers["connection"], "close");
  EXPECT_TRUE(requests().empty());
  auto rejected = rejections();
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].status, 405);
  EXPECT_EQ(rejected[0].request.method, "DELETE");
  EXPECT_EQ(rejected[0].request.document, "/getjob/");
  EXPECT_EQ(rejected[0].request.peer_address, "127.0.0.1");
  EXPECT_EQ(rejected[0].request.peer_port, client_port);
}

// The head limit is 1024 bytes and the body limit 16. A declared length of 17 is refused as 413
// from the head alone, a chunked body of 16 bytes plus one more crosses the limit at 17, and a
// 2000-byte header line gets 431. Rows with half_close end the client's input mid-message, which
// gives 400, as does any syntax error.
TEST_F(HttpServerTest, MalformedOrOversizedRequestsAreRefused) {
  Options options;
  options.max_header_bytes = 1024;
  options.max_body_bytes = 16;
  StartServer(options);
  struct Row {
    const char* name;
    std::string raw;
    bool half_close;
    int status;
  };
  const Row rows[] = {
      {"garbage request line", "\x01\x02 nonsense\r\n\r\n", false, 400},
      {"missing version", "GET /\r\n\r\n", false, 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
       400},
      {"closed mid-header", "GET / HTTP/1.1\r\nHost:", true, 400},
      {"closed mid-body", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", true, 400},
      {"declared body too large", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", false, 413},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n",
       false, 413},
      {"header too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", false,
       431},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    size_t before = rejections().size();
    Reply reply = Exchange(row.raw, AF_INET, row.half_close);
    // The first twelve characters are "HTTP/1.1 " and the three-digit code, so the reason phrase
    // is not compared.
    EXPECT_EQ(reply.status_line.substr(0, 12), "HTTP/1.1 " + std::to_string(row.status));
    EXPECT_EQ(reply.headers["connection"], "close");
    // Every refusal carries a body and adds exactly one rejection, with a non-empty reason.
    EXPECT_FALSE(reply.body.empty());
    auto rejected = rejections();
    ASSERT_EQ(rejected.size(), before + 1);
    EXPECT_EQ(rejected.back().status, row.status);
    EXPECT_FALSE(rejected.back().reason.empty());
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(HttpServerTest, RefusedBodyIsReadToTheEndSoTheRefusalIsNotReset) {
  Options options;
  options.max_body_bytes = 1024;
  StartServer(options);
  // Like a client that does not wait for 100 Continue: the whole body goes out before it
  // reads. Had the server closed with that body unread, the connection would be reset, the
  // client's send would fail, and a client could lose the 413.
  const size_t size = 32 * 1024 * 1024;
  // 32 MiB is far more than the socket buffers hold, so Send completes only if the server keeps
  // reading the body it refused.
  const std::string request = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(size) +
                              "\r\n\r\n" + std::string(size, 'x');
  RawClient client(AF_INET, server_->port());
  EXPECT_NO_THROW(client.Send(request));
  Reply reply = ParseReply(client.ReadReply());
  EXPECT_EQ(reply.status_line, "HTTP/1.1 413 Payload Too Large");
}

// A body of 16 MiB plus one byte must pass the default body limit. The body is sent from another
// thread while this thread reads, and the handler answers with the size it received.
TEST_F(HttpServerTest, LargeBodiesWithinTheDefaultLimitArrive) {
  StartServer();
  SetHandler([](Connection&, const Request& request, Response& response) {
    response.body = std::to_string(request.body ? request.body->size() : 0);
  });
  const size_t size = 16 * 1024 * 1024 + 1;
  std::thread sender;
  RawClient client(AF_INET, server_->port());
  sender = std::thread([&] {
    client.Send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    client.Send(std::string(size, 'b'));
  });
  Reply reply = ParseReply(client.ReadAll());
  sender.join();
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body, std::to_string(size));
}

// The server answers Expect: 100-continue with exactly kContinueLine before reading the body, and
// the final reply follows once the body has come. A body over the 100-byte limit gets its 413 with
// no interim reply. A zero-length body gets its 200 directly, since Exchange parses the first
// reply to arrive.
TEST_F(HttpServerTest, ExpectContinueGetsAnInterimReplyBeforeTheBody) {
  Options options;
  options.max_body_bytes = 100;
  StartServer(options);
  {
    SCOPED_TRACE("accepted body");
    RawClient client(AF_INET, server_->port());
    client.Send("POST /putresult HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // Like curl: wait for the interim reply before sending the body.
    std::string interim = client.ReadUntil(
        [](const std::string& data) { return data.find("\r\n\r\n") != std::string::npos; });
    EXPECT_EQ(interim, kContinueLine);
    client.Send("hello");
    Reply reply = ParseReply(client.ReadAll());
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].body, "hello");
  }
  {
    SCOPED_TRACE("refused body: the final reply comes at once");
    Reply reply =
        Exchange("POST / HTTP/1.1\r\nContent-Length: 500\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(reply.status_line, "HTTP/1.1 413 Payload Too Large");
  }
  {
    SCOPED_TRACE("nothing to continue: empty body");
    Reply reply = Exchange("POST / HTTP/1.1\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  }
}

// With a 200 ms read time-out, a client that sends nothing, part of a head or part of a body gets
// a 408 and a close. The client never half-closes, so only the time-out can end the request, and
// none reaches the handler.
TEST_F(HttpServerTest, SlowRequestsGet408) {
  Options options;
  options.read_timeout_ms = 200;
  StartServer(options);
  struct Row {
    const char* name;
    std::string sent;
  };
  const Row rows[] = {
      {"silent client", ""},
      {"stalled header", "GET / HTTP/1.1\r\nHo"},
      {"stalled body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    size_t before = rejections().size();
    RawClient client(AF_INET, server_->port());
    if (!row.sent.empty()) client.Send(row.sent);
    Reply reply = ParseReply(client.ReadAll());  // the client keeps its side open
    EXPECT_EQ(reply.status_line, "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(reply.headers["connection"], "close");
    auto rejected = rejections();
    ASSERT_EQ(rejected.size(), before + 1);
    EXPECT_EQ(rejected.back().status, 408);
  }
  EXPECT_TRUE(requests().empty());
}

// A client that half-closes before sending anything is closed with no reply and no rejection. This
// differs from a silent client that keeps its side open, which gets a 408.
TEST_F(HttpServerTest, ClientThatLeavesWithoutSendingIsNotAnswered) {
  StartServer();
  {
    RawClient client(AF_INET, server_->port());
    client.ShutdownWrite();
    EXPECT_EQ(client.ReadAll(), "");
  }
  server_->Stop(5000);  // waits for the connection in flight
  EXPECT_TRUE(rejections().empty());
  EXPECT_TRUE(requests().empty());
}

// A second server on the port the first holds must fail in Start with a std::runtime_error whose
// text is kBindError. Its error, rejection and report callbacks are left empty.
TEST_F(HttpServerTest, BusyPortIsReportedWithTheBindError) {
  StartServer();
  Options options;
  options.port = server_->port();
  HttpServer second(options, [](Connection&, const Request&, Response&) {}, {}, {});
  try {
    second.Start();
    FAIL() << "a second server bound the same port";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kBindError);
  }
}

// The 60-second linger keeps the single thread alive while idle. Leaving the block closes the
// client, which must fire the handler's watch exactly once. That same thread, the only id ever
// recorded, then serves the next request.
TEST_F(HttpServerTest, LongPollEndsWhenItsPeerCloses) {
  Options options;
  options.idle_thread_linger_ms = 60000;
  StartServer(options);
  LongPoll& long_poll = ServeLongPolls();
  {
    RawClient client(AF_INET, server_->port());
    client.Send("GET /getjob HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(long_poll.WaitFor([&] { return long_poll.waiting == 1; }));
    EXPECT_EQ(long_poll.Get(long_poll.peer_gone), 0);
  }
  ASSERT_TRUE(long_poll.WaitFor([&] { return long_poll.ended == 1; }));
  EXPECT_EQ(long_poll.Get(long_poll.peer_gone), 1);

  // The thread goes back to the pool and serves the next request.
  EXPECT_TRUE(WaitUntil([&] { return server_->IdleThreadCountForTesting() == 1; }));
  // Back to echoing, so the next reply shows its own path.
  SetHandler(nullptr);
  EXPECT_EQ(Exchange("GET /next HTTP/1.1\r\n\r\n").body, "/next");
  EXPECT_EQ(server_->ThreadCountForTesting(), 1u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(thread_ids_.size(), 1u);
}

// The rows mark which requests may be answered on the acceptor thread named quillet-accept: a
// bodiless GET or HEAD whose head came whole in one read, including one that throws. A declared
// body (even an empty one), a POST, a pipelined request, a split head, a late body or an oversized
// head each go to a connection thread.
TEST_F(HttpServerTest, RequestsAnsweredAtOnceMayBeServedOnTheAcceptor) {
  Options options;
  options.answers_at_once = [](const Request& request) {
    return request.document.starts_with("/quick");
  };
  StartServer(options);
  // 4 MiB is more than a socket takes at once, so the acceptor cannot finish writing /quick/big by
  // itself.
  const std::string big(4 << 20, 'b');  // more than a socket takes at once
  SetHandler([&big](Connection&, const Request& request, Response& response) {
    if (request.document == "/quick/throw") throw std::runtime_error("broken");
    response.content_type = "text/plain";
    response.body = request.document == "/quick/big" ? big : request.document;
  });
  struct Row {
    const char* name;
    std::string first;  // sent at once
    std::string rest;   // sent a little later, once the server has read the first part
    bool may_use_acceptor;
    std::string status_line;
    std::string body;
    std::optional<std::string> request_body;
  };
  const std::string ok = "HTTP/1.1 200 OK";
  const Row rows[] = {
      {"plain", "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n", "", true, ok, "/quick", {}},
      {"query", "GET /quick?a=%41 HTTP/1.1\r\n\r\n", "", true, ok, "/quick", {}},
      {"head", "HEAD /quick HTTP/1.1\r\n\r\n", "", true, ok, "", {}},
      {"throws", "GET /quick/throw HTTP/1.1\r\n\r\n", "", true,
       "HTTP/1.1 500 Internal Server Error", "broken", {}},
      {"not answered at once", "GET /slow HTTP/1.1\r\n\r\n", "", false, ok, "/slow", {}},
      {"with a body", "GET /quick HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "", false, ok,
       "/quick", "abc"},
      {"with an empty body", "GET /quick HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "", false, ok,
       "/quick", ""},
      {"post", "POST /quick HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "", false, ok, "/quick", ""},
      {"another request behind it", "GET /quick HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\n\r\n", "",
       false, ok, "/quick", {}},
      {"arrives in two parts", "GET /quick HT", "TP/1.1\r\n\r\n", false, ok, "/quick", {}},
      {"body arrives later", "POST /quick HTTP/1.1\r\nContent-Length: 3\r\n\r\na", "bc", false, ok,
       "/quick", "abc"},
      {"head too large", "GET /quick HTTP/1.1\r\nX: " + std::string(70000, 'x') + "\r\n\r\n", "",
       false, "HTTP/1.1 431 Request Header Fields Too Large", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = requests().size();
    // Of a few tries, at least one request that may be served on the acceptor is.
    bool on_acceptor = false;
    // Whether the acceptor serves a request depends on timing. For rows that allow it, one of up
    // to 20 tries must show it; rows that must not use it stop after one try and must never show
    // it.
    for (int attempt = 0; attempt < 20 && !on_acceptor; ++attempt) {
      RawClient client(AF_INET, server_->port());
      client.Send(row.first);
      if (!row.rest.empty()) {
        // The pause lets the server read the first part alone, so it sees a split head or a body
        // still missing.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        client.Send(row.rest);
      }
      Reply reply = ParseReply(client.ReadReply());
      EXPECT_EQ(reply.status_line, row.status_line);
      EXPECT_EQ(reply.headers["connection"], "close");
      if (reply.status_line == ok) {
        EXPECT_EQ(reply.body, row.body);
        const bool head = row.first.starts_with("HEAD");
        // For HEAD, Content-Length is the six bytes of /quick that a GET would have sent, while
        // the body is empty.
        EXPECT_EQ(reply.headers["content-length"],
                  std::to_string(head ? std::string("/quick").size() : row.body.size()));
        ASSERT_GT(requests().size(), before);
        EXPECT_EQ(requests().back().body, row.request_body);
      }
      std::lock_guard lock(mu_);
      // served_on_ and requests_ grow together under one lock in dispatch, so the entries from
      // before onward belong to this row.
      for (size_t i = before; i < served_on_.size(); ++i) {
        if (served_on_[i] == "quillet-accept") on_acceptor = true;
      }
      if (!row.may_use_acceptor) break;
    }
    EXPECT_EQ(on_acceptor, row.may_use_acceptor);
  }
  {
    std::lock_guard lock(mu_);
    ASSERT_FALSE(errors_.empty());
    EXPECT_EQ(errors_.back().message, "broken");
  }

  // A reply larger than the socket takes at once is finished by a connection thread.
  RawClient client(AF_INET, server_->port());
  // Reading starts 50 ms late so the socket fills before the reply is done. The body must still
  // arrive whole.
  client.Send("GET /quick/big HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the socket fills up first
  const Reply reply = ParseReply(client.ReadReply());
  EXPECT_EQ(reply.status_line, ok);
  EXPECT_TRUE(reply.body == big) << "body of " << reply.body.size() << " bytes";
}

// While the handler waits, a second request arrives on the same connection. The watch must not
// treat that data as a close, so the handler answers quiet.
TEST_F(HttpServerTest, PeerWatchDoesNotFireWhileThePeerWaits) {
  StartServer();
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  bool release = false;
  bool in_handler = false;
  SetHandler([&](Connection& connection, const Request&, Response& response) {
    PeerWatch watch = connection.WatchPeerClose([&] {
      std::lock_guard lock(mu);
      fired = true;
    });
    std::unique_lock lock(mu);
    in_handler = true;
    cv.notify_all();
    cv.wait_for(lock, kBound, [&] { return release; });
    response.body = fired ? "fired" : "quiet";
  });
  RawClient client(AF_INET, server_->port());
  client.Send("POST /getjob HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kBound, [&] { return in_handler; }));
    // A second request sent on the same connection is data, not a close.
  }
  client.Send("GET / HTTP/1.1\r\n\r\n");
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  Reply reply = ParseReply(client.ReadAll());
  EXPECT_EQ(reply.body, "quiet");
}

// A watch that ended never fires, also when its peer leaves afterwards; a new watch of the
// same connection fires when the peer has left.
TEST_F(HttpServerTest, EndedWatchStaysQuietAndALaterWatchOfTheConnectionFires) {
  StartServer();
  std::mutex mu;
  std::condition_variable cv;
  int first_fired = 0;
  bool first_ended = false;
  bool client_closed = false;
  bool second_fired = false;
  SetHandler([&](Connection& connection, const Request&, Response& response) {
    {
      // This watch ends at the closing brace, before the client closes, and must never fire.
      PeerWatch first = connection.WatchPeerClose([&] {
        std::lock_guard lock(mu);
        ++first_fired;
      });
    }
    std::unique_lock lock(mu);
    first_ended = true;
    cv.notify_all();
    // The handler waits for the client's close before making a second watch, which must fire for a
    // peer that has already left.
    cv.wait_for(lock, kBound, [&] { return client_closed; });
    lock.unlock();
    PeerWatch second = connection.WatchPeerClose([&] {
      std::lock_guard inner(mu);
      second_fired = true;
      cv.notify_all();
    });
    lock.lock();
    cv.wait_for(lock, kBound, [&] { return second_fired; });
    response.body = "done";
  });
  RawClient client(AF_INET, server_->port());
  client.Send("POST /getjob HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return first_ended; }));
  }
  client.Close();
  {
    std::unique_lock lock(mu);
    client_closed = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, kBound, [&] { return second_fired; }));
  }
  // Stop returns only after the handler ends, so first_fired is final when checked.
  server_->Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(first_fired, 0);
}

// The epoll entry of an ended watch stays until the socket closes. When the peer leaves in
// between, its event comes exactly once and is ignored (a level-triggered entry would fire
// again and again); a new watch of the same socket arms the entry again and fires.
TEST(PeerWatcherTest, EndedWatchBringsOneIgnoredEventAndALaterWatchFires) {
  // A listener with backlog 1 and accept4 give the server-side end of one connection, owned by
  // UniqueFd.
  auto watcher = std::make_shared<PeerWatcher>();
  testing::LoopbackListener listener = testing::ListenOnLoopback(1);
  RawClient client(AF_INET, listener.port);
  UniqueFd served(accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(served.valid());
  {
    PeerWatch ended = watcher->Watch(served.get(), [] { ADD_FAILURE() << "an ended watch fired"; });
  }
  client.Close();
  // Waits until the ended watch's entry has reported the client's close as a stale event.
  ASSERT_TRUE(testing::WaitUntil([&] { return watcher->StaleEventsForTesting() >= 1; }));
  std::atomic<bool> fired{false};
  PeerWatch later = watcher->Watch(served.get(), [&] { fired = true; });
  ASSERT_TRUE(testing::WaitUntil([&] { return fired.load(); }));
  // Still exactly one stale event: the ended entry did not fire again, and the new watch's event
  // went to its callback instead of being counted as stale.
  EXPECT_EQ(watcher->StaleEventsForTesting(), 1u);
  // The descriptor is forgotten before Stop, and before UniqueFd closes it at the end of the test.
  watcher->ForgetFd(served.get());
  watcher->Stop();
}

// A long poll waits on its watch, and a second client stays connected without sending; the
// 60-second read time-out would otherwise keep it open. Stop(0) must end both, finishing the poll
// once and leaving no thread.
TEST_F(HttpServerTest, StopEndsWatchedPollsAndSilentClients) {
  Options options;
  options.read_timeout_ms = 60000;
  StartServer(options);
  LongPoll& long_poll = ServeLongPolls();
  RawClient waiting(AF_INET, server_->port());
  waiting.Send("GET /getjob HTTP/1.1\r\n\r\n");
  RawClient silent(AF_INET, server_->port());
  ASSERT_TRUE(long_poll.WaitFor([&] { return long_poll.waiting == 1; }));
  server_->Stop(0);  // returns only when every connection thread has ended
  EXPECT_EQ(long_poll.Get(long_poll.ended), 1);
  EXPECT_EQ(server_->ThreadCountForTesting(), 0u);
}

// With a 60-second linger, 40 connections made one after the other must all be served by one
// thread.
TEST_F(HttpServerTest, ThreadsAreReusedAndIdleOnesEnd) {
  Options options;
  options.idle_thread_linger_ms = 60000;
  StartServer(options);
  constexpr int kRequests = 40;
  for (int i = 0; i < kRequests; ++i) {
    // Each next connection is opened only once the previous one is closed: by then its
    // thread is idle again and must be handed the next one.
    RawClient client(AF_INET, server_->port());
    client.Send("GET /r HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ParseReply(client.ReadAll()).body, "/r");
  }
  std::lock_guard lock(mu_);
  // A thread per connection would show kRequests distinct threads.
  EXPECT_EQ(thread_ids_.size(), 1u);
}

// A 30 ms linger lets the only thread end soon after its request, and a later connection then
// starts a fresh thread.
TEST_F(HttpServerTest, IdleThreadsEndAfterTheLinger) {
  Options options;
  options.idle_thread_linger_ms = 30;
  StartServer(options);
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n").body, "/");
  EXPECT_TRUE(WaitUntil([&] { return server_->ThreadCountForTesting() == 0; }));
  // A new connection after that gets a new thread.
  EXPECT_EQ(Exchange("GET /again HTTP/1.1\r\n\r\n").body, "/again");
}

// 16 client threads each make 25 connections in turn, 400 in all. Each reply must echo its own
// path, counted in an atomic the threads share.
TEST_F(HttpServerTest, ManyConcurrentClientsAllGetTheirReply) {
  StartServer();
  constexpr int kClients = 16;
  constexpr int kEach = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        std::string path = "/c" + std::to_string(c) + "/" + std::to_string(i);
        RawClient client(AF_INET, server_->port());
        client.Send("GET " + path + " HTTP/1.1\r\n\r\n");
        if (ParseReply(client.ReadAll()).body == path) ++good;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(good.load(), kClients * kEach);
}

// All 1000 handlers wait at once, so the server runs at least 1000 connection threads. Closing
// every client must fire each watch once, and at most 1001 threads may exist. Once every thread is
// idle, a new request is still served.
TEST_F(HttpServerTest, AThousandWaitingPollsEndWhenTheirPeersLeave) {
  Options options;
  options.idle_thread_linger_ms = 60000;
  StartServer(options);
  LongPoll& long_poll = ServeLongPolls();
  constexpr int kPolls = 1000;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kPolls; ++i) {
    clients.push_back(std::make_unique<RawClient>(AF_INET, server_->port()));
    clients.back()->Send("GET /getjob HTTP/1.1\r\n\r\n");
  }
  ASSERT_TRUE(long_poll.WaitFor([&] { return long_poll.waiting == kPolls; }));
  EXPECT_EQ(long_poll.Get(long_poll.peer_gone), 0);
  clients.clear();
  ASSERT_TRUE(long_poll.WaitFor([&] { return long_poll.ended == kPolls; }));
  EXPECT_EQ(long_poll.Get(long_poll.peer_gone), kPolls);
  // Every thread is idle again and serves the next request.
  EXPECT_TRUE(WaitUntil(
      [&] { return server_->IdleThreadCountForTesting() == server_->ThreadCountForTesting(); }));
  EXPECT_LE(server_->ThreadCountForTesting(), static_cast<size_t>(kPolls) + 1);
  SetHandler(nullptr);
  EXPECT_EQ(Exchange("GET /after HTTP/1.1\r\n\r\n").body, "/after");
}


// The budget is 1.5 MiB, 1572864 bytes, so while the held request keeps 1 MiB, 524288 bytes are
// left. A declared length of 600000 exceeds that and is refused from the head, with or without
// 100-continue. The chunked body is refused as it grows.
TEST_F(HttpServerTest, BodiesOverTheBudgetGet503BeforeTheyAreRead) {
  Options options;
  options.body_budget_bytes = 3 * 1024 * 1024 / 2;  // 1.5 MiB
  StartServer(options);
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  bool release = false;
  SetHandler([&](Connection&, const Request& request, Response& response) {
    std::unique_lock lock(mu);
    if (request.document == "/hold") {
      holding = true;
      cv.notify_all();
      cv.wait_for(lock, kBound, [&] { return release; });
    }
    response.body = std::to_string(request.body ? request.body->size() : 0);
  });
  // One request holds 1 MiB of the budget while its handler waits.
  const std::string mib(1024 * 1024, 'h');
  RawClient holder(AF_INET, server_->port());
  holder.Send("POST /hold HTTP/1.1\r\nContent-Length: " + std::to_string(mib.size()) +
              "\r\n\r\n" + mib);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return holding; }));
  }
  // The held request's 1 MiB body is counted in full while its handler still runs.
  EXPECT_EQ(server_->BodyBytesHeldForTesting(), mib.size());

  struct Row {
    const char* name;
    std::string raw;  // never more than the head and what the server reads before refusing
  };
  const Row rows[] = {
      {"declared length: refused on the head alone",
       "POST /x HTTP/1.1\r\nContent-Length: 600000\r\n\r\n"},
      {"declared length, 100-continue: no interim reply",
       "POST /x HTTP/1.1\r\nContent-Length: 600000\r\nExpect: 100-continue\r\n\r\n"},
      {"chunked: refused when it grows past the budget",
       "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient client(AF_INET, server_->port());
    client.Send(row.raw);
    if (row.raw.find("chunked") != std::string::npos) {
      // A second block's worth: 1 MiB held plus two blocks passes 1.5 MiB.
      client.Send("100000\r\n" + std::string(0x100000, 'c') + "\r\n");
    }
    // Half-closing lets the server see end of input if it reads on. The reply must be a 503 with
    // Retry-After: 1 and a body naming the budget.
    client.ShutdownWrite();
    Reply reply = ParseReply(client.ReadAll());
    EXPECT_EQ(reply.status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(reply.headers["retry-after"], "1");
    EXPECT_EQ(reply.headers["connection"], "close");
    EXPECT_NE(reply.body.find("budget"), std::string::npos) << reply.body;
  }
  // The counts across the reports must add up to all three refusals, and the first report names
  // the method, document and peer.
  std::vector<std::string> reports = WaitForRefusals("budget", 3);
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports[0].find("503 to POST /x from 127.0.0.1:"), std::string::npos) << reports[0];

  // Nothing else was disturbed: the held request completes, and with the budget free again
  // the same request is served.
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(ParseReply(holder.ReadAll()).body, std::to_string(mib.size()));
  // The held bytes are returned only after the holder's request ends on a server thread, hence the
  // wait. Then the same 600000-byte request fits and is served.
  EXPECT_TRUE(WaitUntil([&] { return server_->BodyBytesHeldForTesting() == 0; }));
  const std::string body(600000, 'b');
  Reply reply =
      Exchange("POST /x HTTP/1.1\r\nContent-Length: 600000\r\n\r\n" + body);
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body, "600000");
  EXPECT_TRUE(WaitUntil([&] { return server_->BodyBytesHeldForTesting() == 0; }));
}

// Chunk sizes 1 and 1048575 fill exactly 1 MiB, 2 crosses into the next MiB, 2097152 spans two
// whole MiB and 7 ends the body at 3145737 bytes. Each chunk's letter comes from the running total
// mod 26, so misplaced bytes show.
TEST_F(HttpServerTest, ChunkedBodiesOfManyBlocksArriveWhole) {
  StartServer();
  SetHandler([](Connection&, const Request& request, Response& response) {
    response.body = request.body.value_or("none");
  });
  // Chunk sizes that straddle the 1 MiB blocks the body is kept in.
  std::string expected;
  std::string raw = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t size : {size_t{1}, size_t{1048575}, size_t{2}, size_t{2097152}, size_t{7}}) {
    std::string chunk(size, static_cast<char>('a' + expected.size() % 26));
    char line[32];
    // %zx writes the chunk size in hex, as the chunk-size line needs.
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    raw += line + chunk + "\r\n";
    expected += chunk;
  }
  raw += "0\r\n\r\n";
  std::string reply;
  std::thread sender([&] {
    RawClient client(AF_INET, server_->port());
    client.Send(raw);
    reply = client.ReadReply();
  });
  sender.join();
  EXPECT_TRUE(ParseReply(reply).body == expected) << "body of " << ParseReply(reply).body.size();
  EXPECT_TRUE(WaitUntil([&] { return server_->BodyBytesHeldForTesting() == 0; }));
}

// Two long polls take both allowed connections. Five more clients each get a 503 with Retry-After:
// 1 and an orderly close, even though their 10000-byte bodies are never read. The refusals are
// summed over at most two reports. Once the polls end, service resumes, and requests then holds
// the two polls plus /after.
TEST_F(HttpServerTest, ConnectionsOverTheCapGet503AndAnOrderlyClose) {
  Options options;
  options.max_connections = 2;
  StartServer(options);
  EXPECT_EQ(server_->ConnectionLimitForTesting(), 2u);
  LongPoll& long_poll = ServeLongPolls();
  std::vector<std::unique_ptr<RawClient>> polls;
  for (int i = 0; i < 2; ++i) {
    polls.push_back(std::make_unique<RawClient>(AF_INET, server_->port()));
    polls.back()->Send("GET /getjob HTTP/1.1\r\n\r\n");
  }
  ASSERT_TRUE(long_poll.WaitFor([&] { return long_poll.waiting == 2; }));

  constexpr int kRefused = 5;
  for (int i = 0; i < kRefused; ++i) {
    SCOPED_TRACE(i);
    RawClient client(AF_INET, server_->port());
    // Like a client that sends a body the server never reads: still no reset.
    client.Send("POST /x HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'z'));
    auto [raw, orderly] = client.ReadToOrderlyClose();
    EXPECT_TRUE(orderly);
    Reply reply = ParseReply(raw);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(reply.headers["retry-after"], "1");
  }
  // Counted and reported at most once a second: the counts add up.
  std::vector<std::string> reports = WaitForRefusals("over the limit of 2 open connections", kRefused);
  EXPECT_LE(reports.size(), 2u);

  // The polls end; service resumes.
  polls.clear();
  ASSERT_TRUE(long_poll.WaitFor([&] { return long_poll.ended == 2; }));
  SetHandler(nullptr);
  EXPECT_TRUE(WaitUntil(
      [&] { return server_->IdleThreadCountForTesting() == server_->ThreadCountForTesting(); }));
  EXPECT_EQ(Exchange("GET /after HTTP/1.1\r\n\r\n").body, "/after");
  EXPECT_TRUE(requests().size() >= 3u);
}

// With thread start made to fail, the connection gets a 503 and an orderly close, and a report
// names the cause. The handler is never called and no thread is left.
TEST_F(HttpServerTest, ThreadThatCannotStartGives503) {
  Options options;
  options.fail_thread_start_for_testing = true;
  StartServer(options);
  RawClient client(AF_INET, server_->port());
  client.Send("GET / HTTP/1.1\r\n\r\n");
  auto [raw, orderly] = client.ReadToOrderlyClose();
  EXPECT_TRUE(orderly);
  EXPECT_EQ(ParseReply(raw).status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_FALSE(WaitForRefusals("thread cannot start", 1).empty());
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(server_->ThreadCountForTesting(), 0u);
}

// Client sockets are made before the limit drops, because socket needs a new descriptor too. A
// soft limit of 3 leaves no free number while descriptors 0 to 2 are open. connect still works on
// the existing sockets, but the server's accept fails and the connections wait in the backlog.
// Twelve failures 100 ms apart span over a second, and the reports must number from one to six.
TEST_F(HttpServerTest, AcceptFailuresAreReportedOnceASecondAndServiceResumes) {
  StartServer();
  // Client sockets made first; they connect once the process has no descriptor left for the
  // server's accept.
  constexpr int kClients = 3;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = 3;  // no new descriptor at all; those open stay usable
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server_->port());
  const std::string request = "GET /waited HTTP/1.1\r\n\r\n";
  for (int fd : clients) {
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  // The acceptor fails every 100 ms meanwhile (it leaves the connections in the backlog).
  std::vector<std::string> reports = WaitForRefusals("accept: Too many open files", 12);
  // The limit is restored right after the wait, before any expectation, so the server can accept
  // again.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  // A line per failure would be twelve lines; a second's failures share one.
  EXPECT_GE(reports.size(), 1u);
  EXPECT_LE(reports.size(), 6u);
  // With descriptors again the waiting connections are served.
  for (int fd : clients) {
    std::string reply;
    char buffer[1024];
    pollfd p{fd, POLLIN, 0};
    // Each poll waits up to 60 seconds for more of the reply, until the server closes.
    while (poll(&p, 1, 60000) == 1) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(ParseReply(reply).body, "/waited");
    close(fd);
  }
}

// Connection threads must run on the 384 KiB stack asked for, and the handler reads its own stack
// size through pthread_getattr_np. Under ThreadSanitizer the size may be larger but stays under 2
// MiB.
TEST_F(HttpServerTest, ConnectionThreadsRunOnTheBoundedStack) {
  Options options;
  options.thread_stack_bytes = 384 * 1024;
  StartServer(options);
  SetHandler([](Connection&, const Request&, Response& response) {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    response.body = std::to_string(size);
  });
  // Not the default 8 MiB; ThreadSanitizer adds a share of its own to what is asked.
  const size_t size = std::stoul(Exchange("GET / HTTP/1.1\r\n\r\n").body);
#if defined(__SANITIZE_THREAD__)
  EXPECT_GE(size, 384u * 1024);
  EXPECT_LT(size, 2u * 1024 * 1024);
#else
  EXPECT_EQ(size, 384u * 1024);
#endif
}

}  // namespace
}  // namespace quillet::http
