#include "http/http_server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/errno_text.h"
#include "common/mutex.h"
#include "common/parker.h"
#include "common/thread_name.h"
#include "common/unique_fd.h"
#include "http/limits.h"
#include "http/listen_addresses.h"
#include "http/peer_watcher.h"
#include "http/refuser.h"
#include "http/serve.h"

namespace quillet::http {

namespace {

// After a failed accept for want of descriptors or memory, the acceptor leaves the listeners
// alone this long so that a pending connection does not make it spin.
constexpr int kAcceptBackoffMs = 100;

// The system hands a connection over once its first bytes arrive, or about this long after it
// opened: the acceptor then finds the request of nearly every connection already there.
constexpr int kDeferAcceptSeconds = 1;

// Dotted decimal of the four bytes at `bytes`, as inet_ntop writes it, without the printf
// that inet_ntop uses: the acceptor describes every connection's peer.
void PutIpv4(const void* bytes, char* out) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  for (int i = 0; i < 4; ++i) {
    const unsigned value = b[i];
    if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
    if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
    *out++ = static_cast<char>('0' + value % 10);
    *out++ = i < 3 ? '.' : '\0';
  }
}

// Textual address and port of a peer; an IPv4 peer seen through a dual-stack socket
// (::ffff:a.b.c.d) is shown as plain IPv4.
void DescribePeer(const sockaddr_storage& address, std::string& text, uint16_t& port) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    PutIpv4(&v4.sin_addr, buffer);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      PutIpv4(&v6.sin6_addr.s6_addr[12], buffer);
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
    throw std::runtime_error(ErrnoMessage("socket", errno));
  }
  int on = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    throw std::runtime_error(ErrnoMessage("setsockopt(SO_REUSEADDR)", errno));
  }
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET6) {
    int v6only = dual_stack ? 0 : 1;
    if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      if (!dual_stack) throw std::runtime_error(ErrnoMessage("setsockopt(IPV6_V6ONLY)", errno));
      dual_stack = false;
      v6only = 1;
      if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
        throw std::runtime_error(ErrnoMessage("setsockopt(IPV6_V6ONLY)", errno));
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
    throw std::runtime_error(ErrnoMessage("bind", errno));
  }
  // Best effort: without it, connections are only handed over before their first bytes.
  static_cast<void>(setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &kDeferAcceptSeconds,
                               sizeof kDeferAcceptSeconds));
  if (listen(fd.get(), SOMAXCONN) != 0) {
    if (errno == EADDRINUSE) return BindResult::kBusy;
    throw std::runtime_error(ErrnoMessage("listen", errno));
  }
  out = std::move(fd);
  return BindResult::kOk;
}

uint16_t BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(ErrnoMessage("getsockname", errno));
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
        refuser_(report_, [this] { WakeAcceptorIfPaused(); }) {}

  ~Impl() { Stop(2000); }

  void Start() EXCLUDES(mu_);
  uint16_t port() const { return port_; }
  size_t thread_count() const EXCLUDES(mu_);
  size_t idle_thread_count() const EXCLUDES(mu_);
  size_t connection_limit() const { return connection_limit_; }
  uint64_t body_bytes_held() const { return budget_.held(); }
  void Stop(int grace_ms) EXCLUDES(mu_);

 private:
  // A connection handed to a connection thread (fd -1: none).
  struct Handoff {
    int fd = -1;
    std::string peer_address;
    uint16_t peer_port = 0;
    std::string read;    // the bytes the acceptor read of the request
    std::string unsent;  // not empty: the acceptor answered, this is the rest of the reply
  };
  // An idle connection thread, sleeping on `wake` (without mu_) until it is handed a
  // connection. Lives on its thread's stack; listed in idle_ only while it waits.
  struct Worker {
    // Woken by the acceptor that handed it a connection, or by Stop, after they released mu_.
    Parker wake;
    // Guarded by the server's mu_ (which clang cannot name from here): a Wake is owed (set
    // with the decision under mu_; the worker waits for it before it sleeps or ends) and the
    // connection handed over.
    bool wake_owed = false;
    Handoff handoff;
  };
  // What a new connection thread starts with.
  struct Launch {
    Impl* impl;
    Handoff handoff;
  };

  size_t DeriveConnectionLimit();
  bool HasRoom() const;
  void AcceptLoop() EXCLUDES(mu_);
  void Admit(int fd, const sockaddr_storage& peer) EXCLUDES(mu_);
  void HandOver(Handoff handoff) EXCLUDES(mu_);
  bool StartThread(Handoff& handoff);
  static void* ThreadMain(void* launch);
  void WorkerLoop(Handoff handoff) EXCLUDES(mu_);
  void Close(int fd);
  void WakeAcceptor();
  void WakeAcceptorIfPaused();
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
  UniqueFd wake_fd_;  // wakes the acceptor: Stop, or room again after a pause
  uint16_t port_ = 0;
  size_t connection_limit_ = 0;
  std::thread acceptor_;
  // The acceptor stopped taking connections for want of room; whoever frees room wakes it.
  // Sequentially consistent with open_connections_ and the refuser's count: the acceptor
  // publishes the pause before it looks at the counts again, a freer changes a count before
  // it looks at the pause, so one of the two always sees the other.
  std::atomic<bool> acceptor_paused_{false};
  std::atomic<size_t> open_connections_{0};  // mirrors active_.size() for the acceptor

  mutable Mutex mu_;
  CondVar drained_;  // with mu_: active_ became empty
  CondVar exited_;   // with mu_: live_threads_ went down
  // Waiting for a connection; the last one is handed the next.
  std::vector<Worker*> idle_ GUARDED_BY(mu_);
  // Connections handed over and not yet closed.
  std::unordered_set<int> active_ GUARDED_BY(mu_);
  // Connection threads started and not at their very end.
  size_t live_threads_ GUARDED_BY(mu_) = 0;
  // The connection thread that ended last; each ending thread joins the one before it, so
  // no thread is left unjoined and nobody else ever waits for an ended thread but Stop.
  std::optional<pthread_t> last_ended_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
};

void HttpServer::Impl::CountRefusal(RefusalKind kind, std::string detail) {
  refuser_.reports().Count(kind, std::move(detail));
}

size_t HttpServer::Impl::DeriveConnectionLimit() {
  // Each waiting long poll holds a descriptor: allow as many as the hard limit permits.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    throw std::runtime_error(ErrnoMessage("getrlimit(RLIMIT_NOFILE)", errno));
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
    MutexLock lock(mu_);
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
  if (wake.get() < 0) throw std::runtime_error(ErrnoMessage("eventfd", errno));

  watcher_ = std::make_shared<PeerWatcher>();
  context_.emplace(ServeContext{options_, dispatch_, on_error_, on_reject_, *watcher_, &budget_,
                                &refuser_.reports()});
  listeners_ = std::move(listeners);
  wake_fd_ = std::move(wake);
  port_ = port;
  refuser_.Start();
  {
    MutexLock lock(mu_);
    started_ = true;
  }
  acceptor_ = std::thread([this] {
    NameThisThread("quillet-accept");
    AcceptLoop();
  });
}

bool HttpServer::Impl::HasRoom() const {
  return open_connections_.load() < connection_limit_ || refuser_.refusing() < kMaxRefusing;
}

void HttpServer::Impl::WakeAcceptor() {
  uint64_t one = 1;
  // EAGAIN: the counter is non-zero already, the acceptor wakes anyway.
  static_cast<void>(write(wake_fd_.get(), &one, sizeof one));
}

void HttpServer::Impl::WakeAcceptorIfPaused() {
  if (acceptor_paused_.load()) WakeAcceptor();
}

void HttpServer::Impl::AcceptLoop() {
  std::vector<pollfd> fds;
  for (const UniqueFd& listener : listeners_) fds.push_back({listener.get(), POLLIN, 0});
  fds.push_back({wake_fd_.get(), POLLIN, 0});
  int backoff_ms = -1;  // after a failed accept: look at the listeners again only after this
  for (;;) {
    bool room = HasRoom();
    if (!room) {
      // Published before the second look, so that room freed in between is not missed.
      acceptor_paused_.store(true);
      room = HasRoom();
    }
    if (room) acceptor_paused_.store(false);
    const bool listen = room && backoff_ms < 0;
    for (size_t i = 0; i + 1 < fds.size(); ++i) fds[i].events = listen ? POLLIN : 0;
    int n = poll(fds.data(), fds.size(), backoff_ms);
    backoff_ms = -1;
    if (n < 0) {
      if (errno == EINTR) continue;
      CountRefusal(RefusalKind::kSocketError, ErrnoMessage("poll", errno));
      backoff_ms = kAcceptBackoffMs;
      continue;
    }
    if (fds.back().revents != 0) {
      uint64_t count;
      static_cast<void>(read(wake_fd_.get(), &count, sizeof count));
      MutexLock lock(mu_);
      if (stopping_) return;
    }
    for (size_t i = 0; i + 1 < fds.size() && backoff_ms < 0; ++i) {
      if (fds[i].revents == 0) continue;
      while (HasRoom()) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
          Admit(fd, peer);
          continue;
        }
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        // Out of descriptors or memory: the pending connection stays in the backlog; look
        // again after a pause instead of spinning (Stop still wakes us).
        CountRefusal(RefusalKind::kSocketError, ErrnoMessage("accept", error));
        backoff_ms = kAcceptBackoffMs;
        break;
      }
    }
  }
}

void HttpServer::Impl::Admit(int fd, const sockaddr_storage& peer) {
  Handoff handoff;
  handoff.fd = fd;
  DescribePeer(peer, handoff.peer_address, handoff.peer_port);
  bool done = false;
  // Only with room under the cap, which nobody but this thread takes: a reply that the socket
  // does not take whole at once is finished by a connection thread.
  if (open_connections_.load() < connection_limit_) {
    try {
      done = ServeAtOnce(fd, handoff.peer_address, handoff.peer_port, *context_, handoff.read,
                         handoff.unsent);
    } catch (...) {
      // Out of memory and the like: this connection ends, the server goes on.
      handoff.unsent.clear();
      done = true;
    }
  }
  if (done && handoff.unsent.empty()) {
    Close(fd);
    return;
  }
  HandOver(std::move(handoff));
}

void HttpServer::Impl::HandOver(Handoff handoff) {
  const int fd = handoff.fd;
  bool over_cap = true;
  Worker* handed = nullptr;
  {
    MutexLock lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    if (active_.size() < connection_limit_) {
      active_.insert(fd);
      open_connections_.store(active_.size());
      if (!idle_.empty()) {
        handed = idle_.back();
        idle_.pop_back();
        handed->handoff = std::move(handoff);
        handed->wake_owed = true;
      } else {
        ++live_threads_;
        over_cap = false;
      }
    }
  }
  if (handed != nullptr) {
    handed->wake.Wake();  // with mu_ free, so the thread does not wake into a taken lock
    return;
  }
  if (over_cap) {
    refuser_.Refuse(fd, "too many connections: the limit of " + std::to_string(connection_limit_) +
                            " is reached");
    CountRefusal(RefusalKind::kConnectionLimit, "503 to a connection over the limit of " +
                                                    std::to_string(connection_limit_) +
                                                    " open connections");
    return;
  }
  const int error = StartThread(handoff) ? 0 : errno;
  if (error == 0) return;
  {
    MutexLock lock(mu_);
    --live_threads_;
    active_.erase(fd);
    open_connections_.store(active_.size());
    if (active_.empty()) drained_.NotifyAll();
    exited_.NotifyAll();
  }
  refuser_.Refuse(fd, "no thread to serve the connection");
  CountRefusal(RefusalKind::kThreadStart,
               ErrnoMessage("503 to a connection whose thread cannot start", error));
}

bool HttpServer::Impl::StartThread(Handoff& handoff) {
  if (options_.fail_thread_start_for_testing) {
    errno = EAGAIN;
    return false;
  }
  auto launch = std::make_unique<Launch>(Launch{this, std::move(handoff)});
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
  NameThisThread("quillet-conn");
  impl->WorkerLoop(std::move(launch->handoff));
  return nullptr;
}

void HttpServer::Impl::Close(int fd) {
  if (close(fd) != 0 && errno != EINTR) {
    CountRefusal(RefusalKind::kSocketError, ErrnoMessage("close", errno));
  }
}

void HttpServer::Impl::WorkerLoop(Handoff handoff) {
  const auto linger = std::chrono::milliseconds(std::max(0, options_.idle_thread_linger_ms));
  Worker self;
  mu_.Lock();
  for (;;) {
    if (handoff.fd >= 0) {
      const int fd = handoff.fd;
      mu_.Unlock();
      if (!handoff.unsent.empty()) {
        FinishReply(fd, handoff.unsent, options_.write_timeout_ms);
      } else {
        ServeConnection(fd, handoff.peer_address, handoff.peer_port, *context_, handoff.read);
      }
      mu_.Lock();
      // Out of active_ before close: Stop must never shut down a reused descriptor number.
      active_.erase(fd);
      open_connections_.store(active_.size());
      if (active_.empty()) drained_.NotifyAll();
      // Idle again before the close: a peer that sends its next connection once it sees this
      // one closed finds this thread waiting instead of making the acceptor start another.
      const bool listed = !stopping_;
      if (listed) idle_.push_back(&self);
      mu_.Unlock();
      Close(fd);
      WakeAcceptorIfPaused();
      mu_.Lock();
      handoff.fd = -1;
      if (!listed) break;
    } else {
      if (stopping_) break;
      idle_.push_back(&self);
    }
    const auto give_up = std::chrono::steady_clock::now() + linger;
    bool lingered = false;
    while (self.handoff.fd < 0 && !stopping_ && !lingered) {
      mu_.Unlock();
      lingered = !self.wake.SleepUntil(give_up);
      mu_.Lock();
    }
    if (self.wake_owed) {
      // Handed a connection or told to stop, maybe just as the linger ended: the waker's
      // Wake comes after it released mu_, and must land before `self` sleeps again or ends.
      mu_.Unlock();
      self.wake.Sleep();
      self.wake.Reset();
      mu_.Lock();
      self.wake_owed = false;
    }
    if (self.handoff.fd >= 0) {
      // Handed a connection (the acceptor took us off idle_).
      handoff = std::exchange(self.handoff, Handoff{});
      continue;
    }
    idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
    break;
  }
  std::optional<pthread_t> previous = std::exchange(last_ended_, pthread_self());
  const bool last = --live_threads_ == 0;
  exited_.NotifyAll();
  mu_.Unlock();
  if (previous) pthread_join(*previous, nullptr);
  // The server fell idle: what the connections freed in the allocator's arenas goes back to
  // the system now instead of staying resident until the next burst.
  if (last) malloc_trim(0);
}

size_t HttpServer::Impl::thread_count() const {
  MutexLock lock(mu_);
  return live_threads_;
}

size_t HttpServer::Impl::idle_thread_count() const {
  MutexLock lock(mu_);
  return idle_.size();
}

void HttpServer::Impl::Stop(int grace_ms) {
  std::vector<Worker*> to_wake;  // the idle threads, woken once mu_ is free
  {
    MutexLock lock(mu_);
    if (!started_ || stopping_) return;
    to_wake = idle_;  // copied before any is marked: a failed copy leaves no wake owed
    stopping_ = true;
    for (Worker* worker : to_wake) worker->wake_owed = true;
  }
  for (Worker* worker : to_wake) worker->wake.Wake();
  uint64_t one = 1;
  if (write(wake_fd_.get(), &one, sizeof one) != sizeof one && errno != EAGAIN) {
    // Without the wake-up the acceptor would never end: this is a broken descriptor.
    std::abort();
  }
  acceptor_.join();
  listeners_.clear();

  std::optional<pthread_t> last;
  {
    const auto grace_end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, grace_ms));
    MutexLock lock(mu_);
    while (!active_.empty() && drained_.WaitUntil(mu_, grace_end)) {
    }
    for (int fd : active_) {
      // ENOTCONN: the peer is gone already; the thread ends on its own.
      shutdown(fd, SHUT_RDWR);
    }
    while (live_threads_ != 0) exited_.Wait(mu_);
    last = std::exchange(last_ended_, std::nullopt);
    idle_.clear();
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

size_t HttpServer::ThreadCountForTesting() const { return impl_->thread_count(); }

size_t HttpServer::IdleThreadCountForTesting() const { return impl_->idle_thread_count(); }

size_t HttpServer::ConnectionLimitForTesting() const { return impl_->connection_limit(); }

uint64_t HttpServer::BodyBytesHeldForTesting() const { return impl_->body_bytes_held(); }

void HttpServer::Stop(int grace_ms) { impl_->Stop(grace_ms); }

}  // namespace quillet::http
