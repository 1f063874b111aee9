#pragma once
// HttpServer: an HTTP/1.1 server on Boost.Beast that serves one request per connection, each
// connection on a thread of its own while it is served (threads are reused, not created per
// connection). Every reply carries "Connection: close". Listens on all local IPv4 and IPv6
// addresses. It knows nothing about what it serves: the owner hands it one dispatch function.
//
// The system hands a connection to the server once its first bytes have arrived (or about a
// second after it opened). A request that is then there whole, has no body and is one the
// owner answers at once (Options::answers_at_once) is served by the acceptor itself, without
// a connection thread; everything else goes to a thread with the bytes read so far.
//
// A request "has a body" when it declares Content-Length (0 included) or is chunked.
// Expect: 100-continue is answered. Methods other than GET, HEAD and POST get 405 without
// reaching the dispatch function. A request must arrive whole within the read time-out and the
// size bounds (408 / 431 / 413 otherwise, reported through the reject callback).
//
// Limits that keep memory, threads and descriptors bounded whatever the peers do: a budget for
// the bodies held at once (a request whose body would pass it gets 503 with "Retry-After: 1"
// before its body is read), a cap on open connections derived from the open-file limit (a
// connection over it gets 503 and is closed without a reset, as is one whose thread cannot
// start), and a bounded stack per connection thread. These 503s are reported through the
// report callback at most once per second per kind, with a count.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::http {

class PeerWatcher;

inline constexpr char kBindError[] = "Could not bind socket. Address and port are already in use.";

struct Request {
  std::string method;               // "GET", "HEAD", "POST"
  std::string target;               // as sent, with the query
  std::string document;             // percent-decoded path without the query
  std::optional<std::string> body;  // absent when the request has no body
  std::string content_type;
  std::string peer_address;  // textual IP (IPv4-mapped IPv6 shown as IPv4)
  uint16_t peer_port = 0;
};

struct Response {
  int status = 200;
  std::string reason;        // empty: the standard reason phrase of `status`
  std::string content_type;  // empty: no Content-Type header
  std::string charset;       // added as "; charset=..." when not empty
  std::string body;
  bool body_is_stream = false;  // the handler set a stream body (the request log shows it)
};

// While a PeerWatch lives, `on_close` runs (on a watcher thread, at most once) when the peer
// closes or resets its connection. The destructor unregisters and waits for a callback that
// is running, so the callback's captures may be locals of the handler; hence do not end a
// watch while holding a lock that its callback takes. A watch must not outlive the dispatch
// call that made it: the connection forgets its watches when it ends.
class PeerWatch {
 public:
  PeerWatch() = default;
  ~PeerWatch();
  PeerWatch(PeerWatch&&) noexcept;
  PeerWatch& operator=(PeerWatch&&) noexcept;

 private:
  friend class Connection;
  friend class PeerWatcher;
  struct State;
  std::shared_ptr<State> state_;
};

// Gives the handler access to its connection.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual PeerWatch WatchPeerClose(std::function<void()> on_close) = 0;
};

// Called for GET, HEAD and POST. May throw: the server then answers 500 with what() as the
// body (content type "text/html; charset=ISO-8859-1" unless the handler set one) and calls
// the error handler before sending.
using DispatchFn = std::function<void(Connection&, const Request&, Response&)>;
using ErrorFn = std::function<void(const Request&, Response&, std::string_view message)>;
// A request refused before dispatch (405, 408, 413, 431, 400): what is known of it, the status
// sent and a short reason. Not called when the client closes before sending anything.
using RejectFn = std::function<void(const Request&, int status, std::string_view reason)>;
// Error reports of the server itself (accept failures, 503 refusals and the like). Called on
// the server's housekeeping thread only, never on the acceptor's.
using ReportFn = std::function<void(std::string_view)>;

// Descriptors of the open-file limit kept out of the connection cap: the log and archive files,
// the listeners, the server's own event descriptors and what the process opens besides.
inline constexpr size_t kReservedDescriptors = 64;
// Connections over the cap (or whose thread cannot start) being answered 503 at one time; they
// take descriptors beyond the cap. With all of them busy the acceptor leaves new connections
// in the listen backlog until one ends.
inline constexpr size_t kMaxRefusing = 16;

struct Options {
  uint16_t port = 1220;  // 0: the system chooses (see HttpServer::port())
  size_t max_header_bytes = 64 * 1024;
  uint64_t max_body_bytes = 64ull * 1024 * 1024;
  // Bodies held at once by all connections together, from the declared length (chunked
  // bodies: as they grow, in 1 MiB blocks) until the reply is sent.
  uint64_t body_budget_bytes = 512ull * 1024 * 1024;
  // Open connections served at once. 0: the open-file limit (raised to its hard limit by
  // Start) less kReservedDescriptors and kMaxRefusing. A non-zero value is further capped
  // by that figure.
  size_t max_connections = 0;
  // Stack reserved for each connection thread; the deepest request path uses well under half.
  size_t thread_stack_bytes = 256 * 1024;
  int read_timeout_ms = 30000;       // the whole request must arrive within this time (<= 0: none)
  int write_timeout_ms = 30000;      // for each reply, the interim one included (<= 0: none)
  int idle_thread_linger_ms = 1000;  // an idle connection thread ends after this long
  // Tests: every connection thread fails to start, as when the system has no threads left.
  bool fail_thread_start_for_testing = false;
  // Numeric addresses to listen on (see listen_addresses.h); empty: every local address.
  std::vector<std::string> bind_addresses;
  // The GET and HEAD requests whose dispatch answers at once: no peer watch, no wait for
  // anything but short locks. Such requests (and their error handler) may run on the acceptor
  // thread, which takes no new connection meanwhile. Called on that thread, before the request
  // is parsed, with its method, target and document only; must not throw. Empty: none.
  std::function<bool(const Request&)> answers_at_once;
};

class HttpServer {
 public:
  HttpServer(Options options, DispatchFn dispatch, ErrorFn on_error, RejectFn on_reject,
             ReportFn report = {});
  // Stops if still running.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts listening. Throws std::runtime_error(kBindError) when the port is busy,
  // std::runtime_error with the system's text for other failures.
  void Start();
  // The port actually bound (after Start).
  uint16_t port() const;
  // Connection threads alive now, idle ones included (an idle one ends after
  // idle_thread_linger_ms).
  size_t ThreadCountForTesting() const;
  // Of those, the ones waiting for a connection.
  size_t IdleThreadCountForTesting() const;
  // The cap on open connections in force (after Start).
  size_t ConnectionLimitForTesting() const;
  // Body bytes held now against the budget.
  uint64_t BodyBytesHeldForTesting() const;
  // Stops accepting, lets requests in flight finish for up to `grace_ms`, then shuts down the
  // sockets left (which ends blocked reads and writes and fires their peer watches) and joins
  // every thread. A handler blocked in a wait of its own is the owner's business: the owner
  // releases it first (e.g. by its stop event), or Stop waits for it. Idempotent; not to be
  // called from a dispatch function.
  void Stop(int grace_ms = 2000);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::http
