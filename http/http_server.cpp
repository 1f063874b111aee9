#include "http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http/listen_addresses.h"
#include "http/peer_watcher.h"
#include "http/serve.h"

namespace quillet::http {

namespace {

// After a failed accept for want of descriptors or memory, the acceptor pauses this long so
// that a pending connection does not make it spin.
constexpr int kAcceptBackoffMs = 100;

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
        report_(std::move(report)) {}

  ~Impl() { Stop(2000); }

  void Start();
  uint16_t port() const { return port_; }
  size_t thread_count() const;
  size_t idle_thread_count() const;
  void Stop(int grace_ms);

 private:
  // A connection thread. While idle it waits on `wake` for a connection in `fd`.
  struct Worker {
    std::thread thread;
    std::condition_variable wake;
    // Guarded by mu_: the connection handed over (-1: none) and its peer.
    int fd = -1;
    std::string peer_address;
    uint16_t peer_port = 0;
    std::list<Worker>::iterator self;
  };

  void RaiseDescriptorLimit();
  void AcceptLoop();
  void HandOver(int fd, const sockaddr_storage& peer);
  void WorkerLoop(Worker* worker);
  // Moves finished workers out of workers_ so that they can be joined outside mu_.
  std::list<Worker> TakeFinished();
  void Report(std::string_view text);

  const Options options_;
  const DispatchFn dispatch_;
  const ErrorFn on_error_;
  const RejectFn on_reject_;
  const ReportFn report_;

  // Set by Start before any thread runs; read-only afterwards.
  std::shared_ptr<PeerWatcher> watcher_;
  std::optional<ServeContext> context_;
  std::vector<UniqueFd> listeners_;
  UniqueFd wake_fd_;  // wakes the acceptor for Stop
  uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable drained_;  // active_ became empty
  // Guarded by mu_.
  std::list<Worker> workers_;       // every thread not yet joined
  std::vector<Worker*> idle_;       // waiting for a connection; the last one is handed the next
  std::vector<Worker*> finished_;   // ended, to be joined
  std::unordered_set<int> active_;  // connections handed over and not yet closed
  size_t live_threads_ = 0;         // connection threads that have not ended their loop
  bool started_ = false;
  bool stopping_ = false;
};

void HttpServer::Impl::Report(std::string_view text) {
  if (!report_) return;
  try {
    report_(text);
  } catch (...) {
    // A failing report must not take the acceptor down.
  }
}

void HttpServer::Impl::RaiseDescriptorLimit() {
  // Each waiting long poll holds a descriptor: allow as many as the hard limit permits.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    Report(SystemText("getrlimit(RLIMIT_NOFILE)", errno));
    return;
  }
  if (limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    Report(SystemText("setrlimit(RLIMIT_NOFILE)", errno));
  }
}

void HttpServer::Impl::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_) throw std::logic_error("HttpServer started twice");
  }
  RaiseDescriptorLimit();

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
  context_.emplace(ServeContext{options_, dispatch_, on_error_, on_reject_, *watcher_});
  listeners_ = std::move(listeners);
  wake_fd_ = std::move(wake);
  port_ = port;
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void HttpServer::Impl::AcceptLoop() {
  std::vector<pollfd> fds;
  for (const UniqueFd& listener : listeners_) fds.push_back({listener.get(), POLLIN, 0});
  fds.push_back({wake_fd_.get(), POLLIN, 0});
  for (;;) {
    int n = poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Report(SystemText("poll", errno));
      return;
    }
    if (fds.back().revents != 0) return;  // Stop
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
          HandOver(fd, peer);
          continue;
        }
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        Report(SystemText("accept", error));
        // Out of descriptors or memory: the pending connection stays in the backlog; pause
        // instead of spinning, but wake for Stop.
        pollfd wake{wake_fd_.get(), POLLIN, 0};
        if (poll(&wake, 1, kAcceptBackoffMs) > 0) return;
        break;
      }
    }
  }
}

void HttpServer::Impl::HandOver(int fd, const sockaddr_storage& peer) {
  std::string address;
  uint16_t peer_port = 0;
  DescribePeer(peer, address, peer_port);

  std::list<Worker> finished;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    active_.insert(fd);
    if (!idle_.empty()) {
      Worker* worker = idle_.back();
      idle_.pop_back();
      worker->fd = fd;
      worker->peer_address = std::move(address);
      worker->peer_port = peer_port;
      worker->wake.notify_one();
      return;
    }
    finished = TakeFinished();
    Worker& worker = workers_.emplace_back();
    worker.self = std::prev(workers_.end());
    worker.fd = fd;
    worker.peer_address = std::move(address);
    worker.peer_port = peer_port;
    try {
      worker.thread = std::thread([this, w = &worker] { WorkerLoop(w); });
      ++live_threads_;
    } catch (const std::system_error& e) {
      workers_.pop_back();
      active_.erase(fd);
      close(fd);
      Report(std::string("cannot start a connection thread: ") + e.what());
    }
  }
  for (Worker& worker : finished) worker.thread.join();
}

std::list<HttpServer::Impl::Worker> HttpServer::Impl::TakeFinished() {
  std::list<Worker> finished;
  for (Worker* worker : finished_) finished.splice(finished.end(), workers_, worker->self);
  finished_.clear();
  return finished;
}

void HttpServer::Impl::WorkerLoop(Worker* worker) {
  const auto linger = std::chrono::milliseconds(std::max(0, options_.idle_thread_linger_ms));
  std::unique_lock lock(mu_);
  for (;;) {
    if (worker->fd >= 0) {
      int fd = std::exchange(worker->fd, -1);
      std::string address = std::move(worker->peer_address);
      uint16_t peer_port = worker->peer_port;
      lock.unlock();
      ServeConnection(fd, address, peer_port, *context_);
      lock.lock();
      // Out of active_ before close: Stop must never shut down a reused descriptor number.
      active_.erase(fd);
      if (active_.empty()) drained_.notify_all();
      lock.unlock();
      if (close(fd) != 0 && errno != EINTR) Report(SystemText("close", errno));
      lock.lock();
    }
    if (stopping_) break;
    idle_.push_back(worker);
    worker->wake.wait_for(lock, linger, [&] { return worker->fd >= 0 || stopping_; });
    if (worker->fd >= 0) continue;  // handed a connection (the acceptor took us off idle_)
    idle_.erase(std::find(idle_.begin(), idle_.end(), worker));
    break;
  }
  finished_.push_back(worker);
  --live_threads_;
}

size_t HttpServer::Impl::thread_count() const {
  std::lock_guard lock(mu_);
  return live_threads_;
}

size_t HttpServer::Impl::idle_thread_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void HttpServer::Impl::Stop(int grace_ms) {
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopping_) return;
    stopping_ = true;
    for (Worker* worker : idle_) worker->wake.notify_one();
  }
  uint64_t one = 1;
  if (write(wake_fd_.get(), &one, sizeof one) != sizeof one) {
    // The eventfd counter cannot overflow from one write: this is a broken descriptor, and
    // without the wake-up the acceptor would never end.
    std::abort();
  }
  acceptor_.join();
  listeners_.clear();

  std::list<Worker> workers;
  {
    std::unique_lock lock(mu_);
    drained_.wait_for(lock, std::chrono::milliseconds(std::max(0, grace_ms)),
                      [&] { return active_.empty(); });
    for (int fd : active_) {
      // ENOTCONN: the peer is gone already; the thread ends on its own.
      shutdown(fd, SHUT_RDWR);
    }
    workers.splice(workers.end(), workers_);
  }
  for (Worker& worker : workers) worker.thread.join();
  {
    std::lock_guard lock(mu_);
    finished_.clear();
    idle_.clear();
  }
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

void HttpServer::Stop(int grace_ms) { impl_->Stop(grace_ms); }

}  // namespace quillet::http
