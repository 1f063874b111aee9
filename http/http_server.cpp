#include "http/http_server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http/limits.h"
#include "http/listen_addresses.h"
#include "http/peer_watcher.h"
#include "http/refuser.h"
#include "http/serve.h"

namespace quillet::http {

namespace {

// After a failed accept for want of descriptors or memory, the leader leaves the listeners
// alone this long so that a pending connection does not make it spin.
constexpr int kAcceptBackoffMs = 100;

// Idle threads whose linger ran out end in batches of at most this many: thousands ending at
// once after a burst would crowd out every other thread, one at a time would take seconds.
constexpr size_t kRetireBatch = 64;

std::string SystemText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Owns one descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Textual address and port of a peer; an IPv4 peer seen through a dual-stack socket
// (::ffff:a.b.c.d) is shown as plain IPv4.
void DescribePeer(const sockaddr_storage& address, std::string& text, uint16_t& port) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, buffer, sizeof buffer);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], buffer, sizeof buffer);
    } else {
      inet_ntop(AF_INET6, &v6.sin6_addr, buffer, sizeof buffer);
    }
    port = ntohs(v6.sin6_port);
  } else {
    port = 0;
  }
  text = buffer;
}

enum class BindResult { kOk, kBusy, kNoFamily, kNone };  // kNone: not tried

// Opens a listening socket of `family` on every local address (or on `at`) and `port`. For
// AF_INET6, `dual_stack` asks for IPv4 connections too and is cleared when the system refuses that.
BindResult Listen(int family, uint16_t port, bool& dual_stack, UniqueFd& out,
                  const sockaddr_storage* at = nullptr) {
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    if (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT) return BindResult::kNoFamily;
    throw std::runtime_error(SystemText("socket", errno));
  }
  int on = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    throw std::runtime_error(SystemText("setsockopt(SO_REUSEADDR)", errno));
  }
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET6) {
    int v6only = dual_stack ? 0 : 1;
    if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      if (!dual_stack) throw std::runtime_error(SystemText("setsockopt(IPV6_V6ONLY)", errno));
      dual_stack = false;
      v6only = 1;
      if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
        throw std::runtime_error(SystemText("setsockopt(IPV6_V6ONLY)", errno));
      }
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = at ? reinterpret_cast<const sockaddr_in6*>(at)->sin6_addr : in6addr_any;
    v6.sin6_port = htons(port);
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr =
        at ? reinterpret_cast<const sockaddr_in*>(at)->sin_addr.s_addr : htonl(INADDR_ANY);
    v4.sin_port = htons(port);
    length = sizeof v4;
  }
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (errno == EADDRINUSE || errno == EACCES) return BindResult::kBusy;
    if (family == AF_INET6 && errno == EADDRNOTAVAIL) return BindResult::kNoFamily;
    throw std::runtime_error(SystemText("bind", errno));
  }
  if (listen(fd.get(), SOMAXCONN) != 0) {
    if (errno == EADDRINUSE) return BindResult::kBusy;
    throw std::runtime_error(SystemText("listen", errno));
  }
  out = std::move(fd);
  return BindResult::kOk;
}

uint16_t BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(SystemText("getsockname", errno));
  }
  std::string ignored;
  uint16_t port = 0;
  DescribePeer(address, ignored, port);
  return port;
}

}  // namespace

class HttpServer::Impl {
 public:
  Impl(Options options, DispatchFn dispatch, ErrorFn on_error, RejectFn on_reject, ReportFn report)
      : options_(options),
        dispatch_(std::move(dispatch)),
        on_error_(std::move(on_error)),
        on_reject_(std::move(on_reject)),
        report_(std::move(report)),
        budget_(options.body_budget_bytes),
        refuser_(report_, [this] { WakeLeaderIfPaused(); }) {}

  ~Impl() { Stop(2000); }

  void Start();
  uint16_t port() const { return port_; }
  size_t thread_count() const;
  size_t idle_thread_count() const;
  size_t connection_limit() const { return connection_limit_; }
  uint64_t body_bytes_held() const { return budget_.held(); }
  void Stop(int grace_ms);

 private:
  // A connection taken by the leader.
  struct Accepted {
    int fd = -1;
    std::string peer_address;
    uint16_t peer_port = 0;
  };
  // A connection thread that serves nothing and does not lead: it waits on `wake` until the
  // leader passes it the lead or a connection, or ends after the linger. Lives on its
  // thread's stack; listed in followers_ only while it waits.
  struct Worker {
    std::condition_variable wake;
    // Guarded by mu_.
    bool lead = false;               // the leader passed it the lead
    std::optional<Accepted> handed;  // the leader passed it a connection to serve
    bool retire = false;             // taken off followers_ to end (its linger ran out)
    std::chrono::steady_clock::time_point idle_since;
  };
  // What a new connection thread starts with.
  struct Launch {
    Impl* impl;
    std::optional<Accepted> connection;  // none: it leads
  };

  size_t DeriveConnectionLimit();
  bool HasRoom() const;
  std::optional<Accepted> Lead();
  bool Admit(int fd, const sockaddr_storage& peer, Accepted& out);
  bool PassLead();
  void HandOver(Accepted connection);
  void RefuseForWantOfThread(int fd, int error);
  void Forget(int fd);
  bool StartThread(std::optional<Accepted> connection, bool may_fail_for_testing);
  static void* ThreadMain(void* launch);
  void WorkerLoop(std::optional<Accepted> connection);
  void Serve(const Accepted& connection);
  bool Follow(Worker& self, std::unique_lock<std::mutex>& lock);
  void WakeLeader();
  void WakeLeaderIfPaused();
  void CountRefusal(RefusalKind kind, std::string detail);

  const Options options_;
  const DispatchFn dispatch_;
  const ErrorFn on_error_;
  const RejectFn on_reject_;
  const ReportFn report_;
  BodyBudget budget_;
  Refuser refuser_;

  // Set by Start before any thread runs; read-only afterwards.
  std::shared_ptr<PeerWatcher> watcher_;
  std::optional<ServeContext> context_;
  std::vector<UniqueFd> listeners_;
  UniqueFd wake_fd_;  // wakes the leader: Stop, or room again after a pause
  uint16_t port_ = 0;
  size_t connection_limit_ = 0;
  // The leader's: the listeners and wake_fd_ for poll. Passed on with the lead (under mu_).
  std::vector<pollfd> poll_fds_;
  // The leader stopped taking connections for want of room; whoever frees room wakes it.
  // Sequentially consistent with open_connections_ and the refuser's count: the leader
  // publishes the pause before it looks at the counts again, a freer changes a count before
  // it looks at the pause, so one of the two always sees the other.
  std::atomic<bool> leader_paused_{false};
  std::atomic<size_t> open_connections_{0};  // mirrors active_.size() for the leader

  mutable std::mutex mu_;
  std::condition_variable drained_;  // active_ became empty
  std::condition_variable exited_;   // live_threads_ went down, or the lead was given up
  // Guarded by mu_.
  // Waiting followers, the longest idle first. The newest is passed the lead next (its stack
  // is warm); only the oldest counts down its linger, and when it ends it takes the next
  // expired ones with it (kRetireBatch) and starts the count of the one after: after a burst,
  // idle threads end in small batches instead of thousands at once.
  std::deque<Worker*> followers_;
  std::unordered_set<int> active_;  // connections taken and not yet closed
  size_t live_threads_ = 0;         // connection threads started and not at their very end
  bool leading_ = false;            // one thread leads (or is about to); false once it left
  // The connection thread that ended last; each ending thread joins the one before it, so
  // no thread is left unjoined and nobody else ever waits for an ended thread but Stop.
  std::optional<pthread_t> last_ended_;
  bool started_ = false;
  bool stopping_ = false;
};

void HttpServer::Impl::CountRefusal(RefusalKind kind, std::string detail) {
  refuser_.reports().Count(kind, std::move(detail));
}

size_t HttpServer::Impl::DeriveConnectionLimit() {
  // Each waiting long poll holds a descriptor: allow as many as the hard limit permits.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    throw std::runtime_error(SystemText("getrlimit(RLIMIT_NOFILE)", errno));
  }
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // Beyond this many threads the system runs out before the descriptors do anyway.
  constexpr rlim_t kCeiling = 1 << 20;
  const rlim_t files = std::min<rlim_t>(limit.rlim_cur, kCeiling);
  constexpr size_t kFloor = 8;
  const size_t kept = kReservedDescriptors + kMaxRefusing;
  size_t derived = files > kept + kFloor ? static_cast<size_t>(files) - kept : kFloor;
  if (options_.max_connections != 0) derived = std::min(derived, options_.max_connections);
  return derived;
}

void HttpServer::Impl::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_) throw std::logic_error("HttpServer started twice");
  }
  connection_limit_ = DeriveConnectionLimit();

  std::vector<UniqueFd> listeners;
  uint16_t port = options_.port;
  for (const std::string& text : options_.bind_addresses) {  // one port for all: the first bound
    const std::optional<ListenAddress> at = ParseListenAddress(text);
    bool v6_only = false;
    UniqueFd fd;
    const BindResult bound =
        at ? Listen(at->address.ss_family, port, v6_only, fd, &at->address) : BindResult::kNoFamily;
    if (bound == BindResult::kBusy) throw std::runtime_error(kBindError);
    if (bound != BindResult::kOk) throw std::runtime_error(text + ": not a local address");
    port = BoundPort(fd.get());
    listeners.push_back(std::move(fd));
  }
  bool dual_stack = true;
  UniqueFd v6;
  BindResult result =
      !listeners.empty() ? BindResult::kNone : Listen(AF_INET6, options_.port, dual_stack, v6);
  if (result == BindResult::kBusy) throw std::runtime_error(kBindError);
  if (result == BindResult::kOk) {
    port = BoundPort(v6.get());
    listeners.push_back(std::move(v6));
  }
  if (result == BindResult::kNoFamily || !dual_stack) {
    bool unused = false;
    UniqueFd v4;
    BindResult v4_result = Listen(AF_INET, port, unused, v4);
    if (v4_result == BindResult::kBusy) throw std::runtime_error(kBindError);
    if (v4_result == BindResult::kNoFamily) {
      throw std::runtime_error("socket: no IPv4 or IPv6 support");
    }
    port = BoundPort(v4.get());
    listeners.push_back(std::move(v4));
  }

  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) throw std::runtime_error(SystemText("eventfd", errno));

  watcher_ = std::make_shared<PeerWatcher>();
  context_.emplace(ServeContext{options_, dispatch_, on_error_, on_reject_, *watcher_, &budget_,
                                &refuser_.reports()});
  listeners_ = std::move(listeners);
  wake_fd_ = std::move(wake);
  for (const UniqueFd& listener : listeners_) poll_fds_.push_back({listener.get(), POLLIN, 0});
  poll_fds_.push_back({wake_fd_.get(), POLLIN, 0});
  port_ = port;
  refuser_.Start();
  {
    std::lock_guard lock(mu_);
    started_ = true;
    leading_ = true;
    live_threads_ = 1;
  }
  // The first connection thread leads: it takes the first connection itself.
  if (!StartThread(std::nullopt, false)) {
    const int error = errno;
    {
      std::lock_guard lock(mu_);
      started_ = false;
      leading_ = false;
      live_threads_ = 0;
    }
    refuser_.Stop();
    watcher_->Stop();
    listeners_.clear();
    throw std::runtime_error(SystemText("pthread_create", error));
  }
}

bool HttpServer::Impl::HasRoom() const {
  return open_connections_.load() < connection_limit_ ||
         refuser_.refusing() < kMaxRefusing;
}

void HttpServer::Impl::WakeLeader() {
  uint64_t one = 1;
  // EAGAIN: the counter is non-zero already, the leader wakes anyway.
  static_cast<void>(write(wake_fd_.get(), &one, sizeof one));
}

void HttpServer::Impl::WakeLeaderIfPaused() {
  if (leader_paused_.load()) WakeLeader();
}

// The leader's part: wait for connections and take them. Returns the connection to serve once
// the lead has been passed on (to the newest follower, or to a thread started for it), or
// nullopt when the server stops (the lead is given up then). While more connections are
// waiting, or others are being served, connections are handed to followers and the leader
// goes on taking them, so a backlog never waits for a follower to wake. Connections over the cap, or for which no
// thread can be had, are refused and the leader goes on leading.
std::optional<HttpServer::Impl::Accepted> HttpServer::Impl::Lead() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      leading_ = false;
      exited_.notify_all();
      return std::nullopt;
    }
  }
  const size_t listeners = poll_fds_.size() - 1;
  int backoff_ms = -1;  // after a failed accept: look at the listeners again only after this
  for (;;) {
    bool room = HasRoom();
    if (!room) {
      // Published before the second look, so that room freed in between is not missed.
      leader_paused_.store(true);
      room = HasRoom();
    }
    if (room) leader_paused_.store(false);
    // A connection is often waiting already when the lead comes (under load): take it before
    // sleeping in poll.
    std::optional<Accepted> held;
    for (size_t i = 0; room && i < listeners && backoff_ms < 0; ++i) {
      while (HasRoom()) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(poll_fds_[i].fd, reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_CLOEXEC);
        if (fd >= 0) {
          Accepted taken;
          if (!Admit(fd, peer, taken)) continue;
          if (held) HandOver(std::move(*held));
          held = std::move(taken);
          continue;
        }
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        // Out of descriptors or memory: the pending connection stays in the backlog; look
        // again after a pause instead of spinning (Stop still wakes us).
        CountRefusal(RefusalKind::kSocketError, SystemText("accept", error));
        backoff_ms = kAcceptBackoffMs;
        break;
      }
    }
    if (held) {
      // Other connections in service: the leader keeps the lead and hands this one over, as
      // a dedicated acceptor would; passing the lead would put a follower's wake-up between
      // every two accepts. Otherwise it serves the connection itself: the one wake-up left
      // (the next leader's) is not on the request's path.
      if (open_connections_.load() > 1) {
        HandOver(std::move(*held));
        continue;
      }
      if (PassLead()) return held;
      RefuseForWantOfThread(held->fd, errno);
      continue;
    }
    const bool listen = room && backoff_ms < 0;
    for (size_t i = 0; i < listeners; ++i) poll_fds_[i].events = listen ? POLLIN : 0;
    int n = poll(poll_fds_.data(), poll_fds_.size(), backoff_ms);
    backoff_ms = -1;
    if (n < 0) {
      if (errno == EINTR) continue;
      CountRefusal(RefusalKind::kSocketError, SystemText("poll", errno));
      backoff_ms = kAcceptBackoffMs;
      continue;
    }
    if (poll_fds_.back().revents != 0) {
      uint64_t count;
      static_cast<void>(read(wake_fd_.get(), &count, sizeof count));
      std::lock_guard lock(mu_);
      if (stopping_) {
        leading_ = false;
        exited_.notify_all();
        return std::nullopt;
      }
    }
  }
}

// Takes an accepted connection into the open ones: false when it was refused (over the cap)
// or closed (the server stops).
bool HttpServer::Impl::Admit(int fd, const sockaddr_storage& peer, Accepted& out) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(fd);
      return false;
    }
    if (active_.size() < connection_limit_) {
      active_.insert(fd);
      open_connections_.store(active_.size());
      out.fd = fd;
      DescribePeer(peer, out.peer_address, out.peer_port);
      return true;
    }
  }
  refuser_.Refuse(fd, "too many connections: the limit of " + std::to_string(connection_limit_) +
                          " is reached");
  CountRefusal(RefusalKind::kConnectionLimit, "503 to a connection over the limit of " +
                                                  std::to_string(connection_limit_) +
                                                  " open connections");
  return false;
}

// Passes the lead to the newest follower, or to a new thread. False (errno set) when no
// thread can be had: the caller keeps the lead. When the server stops, the lead is given up
// instead (true).
bool HttpServer::Impl::PassLead() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      leading_ = false;
      exited_.notify_all();
      return true;
    }
    if (!followers_.empty()) {
      Worker* next = followers_.back();
      followers_.pop_back();
      next->lead = true;
      next->wake.notify_one();
      return true;
    }
    ++live_threads_;
  }
  if (StartThread(std::nullopt, true)) return true;
  const int error = errno;
  {
    std::lock_guard lock(mu_);
    --live_threads_;
    exited_.notify_all();
  }
  errno = error;
  return false;
}

// Hands a connection to the newest follower, or to a new thread.
void HttpServer::Impl::HandOver(Accepted connection) {
  const int fd = connection.fd;
  {
    std::lock_guard lock(mu_);
    if (!followers_.empty()) {
      Worker* next = followers_.back();
      followers_.pop_back();
      next->handed = std::move(connection);
      next->wake.notify_one();
      return;
    }
    ++live_threads_;
  }
  if (StartThread(std::move(connection), true)) return;
  const int error = errno;
  {
    std::lock_guard lock(mu_);
    --live_threads_;
    exited_.notify_all();
  }
  RefuseForWantOfThread(fd, error);
}

// A connection taken into the open ones whose thread cannot start: 503.
void HttpServer::Impl::RefuseForWantOfThread(int fd, int error) {
  Forget(fd);
  refuser_.Refuse(fd, "no thread to serve the connection");
  CountRefusal(RefusalKind::kThreadStart,
               SystemText("503 to a connection whose thread cannot start", error));
}

// Takes `fd` out of the open connections (before it is closed or handed to the refuser).
void HttpServer::Impl::Forget(int fd) {
  std::lock_guard lock(mu_);
  active_.erase(fd);
  open_connections_.store(active_.size());
  if (active_.empty()) drained_.notify_all();
}

// Starts a connection thread that serves `connection` first, or leads from its start.
bool HttpServer::Impl::StartThread(std::optional<Accepted> connection,
                                   bool may_fail_for_testing) {
  if (may_fail_for_testing && options_.fail_thread_start_for_testing) {
    errno = EAGAIN;
    return false;
  }
  auto launch = std::make_unique<Launch>(Launch{this, std::move(connection)});
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    const size_t stack = std::max<size_t>(options_.thread_stack_bytes, PTHREAD_STACK_MIN);
    rc = pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, &Impl::ThreadMain, launch.get());
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    errno = rc;
    return false;
  }
  static_cast<void>(launch.release());  // the thread owns it now
  return true;
}

void* HttpServer::Impl::ThreadMain(void* arg) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
  Impl* impl = launch->impl;
  std::optional<Accepted> connection = std::move(launch->connection);
  launch.reset();
  impl->WorkerLoop(std::move(connection));
  return nullptr;
}

void HttpServer::Impl::Serve(const Accepted& connection) {
  ServeConnection(connection.fd, connection.peer_address, connection.peer_port, *context_);
  // Out of active_ before close: Stop must never shut down a reused descriptor number.
  Forget(connection.fd);
  if (close(connection.fd) != 0 && errno != EINTR) {
    CountRefusal(RefusalKind::kSocketError, SystemText("close", errno));
  }
  WakeLeaderIfPaused();
}

// Waits as a follower (mu_ held): true when passed the lead or a connection, false when the
// thread is to end (its linger ran out, or the server stops).
bool HttpServer::Impl::Follow(Worker& self, std::unique_lock<std::mutex>& lock) {
  const auto linger = std::chrono::milliseconds(std::max(0, options_.idle_thread_linger_ms));
  self.lead = false;
  self.handed.reset();
  self.retire = false;
  self.idle_since = std::chrono::steady_clock::now();
  followers_.push_back(&self);
  for (;;) {
    if (self.lead || self.handed) return true;
    if (self.retire || stopping_) return false;  // off followers_ already
    if (followers_.front() != &self) {
      self.wake.wait(lock);
      continue;
    }
    if (self.wake.wait_until(lock, self.idle_since + linger) != std::cv_status::timeout ||
        self.lead || self.handed || self.retire || stopping_) {
      continue;
    }
    // The longest idle ends, with the next ones whose linger ran out too (a batch at most),
    // and the next one left starts its count.
    followers_.pop_front();
    const auto now = std::chrono::steady_clock::now();
    for (size_t ended = 1; ended < kRetireBatch && !followers_.empty() &&
                           followers_.front()->idle_since + linger <= now;
         ++ended) {
      Worker* next = followers_.front();
      followers_.pop_front();
      next->retire = true;
      next->wake.notify_one();
    }
    if (!followers_.empty()) followers_.front()->wake.notify_one();
    return false;
  }
}

void HttpServer::Impl::WorkerLoop(std::optional<Accepted> connection) {
  Worker self;
  std::unique_lock lock(mu_, std::defer_lock);
  for (;;) {
    if (!connection) connection = Lead();
    if (!connection) break;
    Serve(*connection);
    connection.reset();
    lock.lock();
    if (stopping_ || !Follow(self, lock)) break;
    connection = std::exchange(self.handed, std::nullopt);
    lock.unlock();
  }
  if (!lock.owns_lock()) lock.lock();
  std::optional<pthread_t> previous = std::exchange(last_ended_, pthread_self());
  --live_threads_;
  // Only the leader is left: the server fell idle. What the connections freed in the
  // allocator's arenas goes back to the system now instead of staying resident until the
  // next burst.
  const bool idle = live_threads_ <= 1 && active_.empty();
  exited_.notify_all();
  lock.unlock();
  if (previous) pthread_join(*previous, nullptr);
  if (idle) malloc_trim(0);
}

size_t HttpServer::Impl::thread_count() const {
  std::lock_guard lock(mu_);
  return live_threads_;
}

size_t HttpServer::Impl::idle_thread_count() const {
  std::lock_guard lock(mu_);
  return followers_.size() + (leading_ ? 1 : 0);
}

void HttpServer::Impl::Stop(int grace_ms) {
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopping_) return;
    stopping_ = true;
    for (Worker* worker : followers_) worker->wake.notify_one();
    followers_.clear();
  }
  uint64_t one = 1;
  if (write(wake_fd_.get(), &one, sizeof one) != sizeof one && errno != EAGAIN) {
    // Without the wake-up the leader would never end: this is a broken descriptor.
    std::abort();
  }
  std::optional<pthread_t> last;
  {
    std::unique_lock lock(mu_);
    exited_.wait(lock, [&] { return !leading_; });
  }
  // Nobody takes connections any more.
  listeners_.clear();
  {
    std::unique_lock lock(mu_);
    drained_.wait_for(lock, std::chrono::milliseconds(std::max(0, grace_ms)),
                      [&] { return active_.empty(); });
    for (int fd : active_) {
      // ENOTCONN: the peer is gone already; the thread ends on its own.
      shutdown(fd, SHUT_RDWR);
    }
    exited_.wait(lock, [&] { return live_threads_ == 0; });
    last = std::exchange(last_ended_, std::nullopt);
  }
  // Every thread has passed its end; the last one joins the one before it, and so on.
  if (last) pthread_join(*last, nullptr);
  refuser_.Stop();
  watcher_->Stop();
}

HttpServer::HttpServer(Options options, DispatchFn dispatch, ErrorFn on_error, RejectFn on_reject,
                       ReportFn report)
    : impl_(std::make_unique<Impl>(options, std::move(dispatch), std::move(on_error),
                                   std::move(on_reject), std::move(report))) {}

HttpServer::~HttpServer() = default;

void HttpServer::Start() { impl_->Start(); }

uint16_t HttpServer::port() const { return impl_->port(); }

size_t HttpServer::thread_count() const { return impl_->thread_count(); }

size_t HttpServer::idle_thread_count() const { return impl_->idle_thread_count(); }

size_t HttpServer::connection_limit() const { return impl_->connection_limit(); }

uint64_t HttpServer::body_bytes_held() const { return impl_->body_bytes_held(); }

void HttpServer::Stop(int grace_ms) { impl_->Stop(grace_ms); }

}  // namespace quillet::http
