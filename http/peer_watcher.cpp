#include "http/peer_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/errno_text.h"
#include "common/thread_name.h"

namespace quillet::http {

// One watch. `phase` is guarded by the watcher's mu_ (which clang cannot name from here); the
// other fields never change after registration.
struct PeerWatch::State {
  enum class Phase { kArmed, kRunning, kDone };

  std::weak_ptr<PeerWatcher> watcher;
  int fd = -1;
  std::function<void()> on_close;
  Phase phase = Phase::kArmed;
};

PeerWatch::~PeerWatch() {
  if (!state_) return;
  if (auto watcher = state_->watcher.lock()) {
    PeerWatcher& w = *watcher;
    MutexLock lock(w.mu_);
    w.Unregister(*state_);
  }
  state_.reset();
}

PeerWatch::PeerWatch(PeerWatch&& other) noexcept = default;

PeerWatch& PeerWatch::operator=(PeerWatch&& other) noexcept {
  if (this != &other) {
    PeerWatch old(std::move(*this));  // unregisters what this watch held
    state_ = std::move(other.state_);
  }
  return *this;
}

PeerWatcher::PeerWatcher() {
  epoll_fd_.Reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_fd_.valid()) throw std::runtime_error(ErrnoMessage("epoll_create1", errno));
  wake_fd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_.valid()) throw std::runtime_error(ErrnoMessage("eventfd", errno));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;  // key 0 is the wake-up descriptor
  if (epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &event) != 0) {
    throw std::runtime_error(ErrnoMessage("epoll_ctl", errno));
  }
}

PeerWatcher::~PeerWatcher() { Stop(); }

void PeerWatcher::Stop() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    thread = std::move(thread_);
  }
  uint64_t one = 1;
  // The counter cannot overflow from one write; a failure would leave the thread running, so
  // it is checked.
  if (write(wake_fd_.get(), &one, sizeof one) != sizeof one && thread.joinable()) std::abort();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // Stop from a callback: the loop sees stopped_ and ends by itself
    } else {
      thread.join();
    }
  }
}

uint64_t PeerWatcher::StaleEventsForTesting() const {
  MutexLock lock(mu_);
  return stale_events_;
}

size_t PeerWatcher::armed_count() const {
  MutexLock lock(mu_);
  return armed_;
}

PeerWatch PeerWatcher::Watch(int fd, std::function<void()> on_close) {
  auto state = std::make_shared<State>();
  state->watcher = weak_from_this();
  state->fd = fd;
  state->on_close = std::move(on_close);

  MutexLock lock(mu_);
  if (stopped_) {
    state->phase = State::Phase::kDone;  // inert: the server is shutting down
  } else {
    if (!thread_.joinable()) {
      thread_ = std::thread([this] {
        NameThisThread("quillet-peers");
        Run();
      });
      thread_id_ = thread_.get_id();
    }
    auto [it, inserted] = by_fd_.try_emplace(fd);
    if (inserted) {
      it->second.generation = next_generation_++;
      if (next_generation_ == 0) next_generation_ = 1;  // 0 stays the wake-up descriptor's
      epoll_event event{};
      // Hang-up and errors only, never EPOLLIN: the request's data is not ours to consume.
      // One-shot: an event for a registration nobody watches any more comes at most once.
      event.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
      event.data.u64 = EventKey(it->second.generation, fd);
      // A registration left from an earlier watch of this connection is armed again.
      int rc = epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &event);
      if (rc != 0 && errno == EEXIST) rc = epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, fd, &event);
      if (rc != 0) {
        std::string text = ErrnoMessage("epoll_ctl", errno);
        by_fd_.erase(it);
        throw std::runtime_error(text);
      }
    }
    it->second.watches.push_back(state);
    ++armed_;
  }
  PeerWatch watch;
  watch.state_ = std::move(state);
  return watch;
}

void PeerWatcher::DropFd(int fd) {
  auto it = by_fd_.find(fd);
  if (it == by_fd_.end()) return;
  // The epoll registration stays until the connection closes its descriptor, which removes
  // it: no system call per watch. An event it still brings names a generation that is gone
  // and is ignored, and being one-shot it brings at most one.
  armed_ -= it->second.watches.size();
  by_fd_.erase(it);
}

void PeerWatcher::Unregister(State& state) {
  if (state.phase == State::Phase::kArmed) {
    state.phase = State::Phase::kDone;
    auto it = by_fd_.find(state.fd);
    if (it == by_fd_.end()) return;
    auto& watches = it->second.watches;
    for (auto w = watches.begin(); w != watches.end(); ++w) {
      if (w->get() == &state) {
        watches.erase(w);
        --armed_;
        break;
      }
    }
    if (watches.empty()) DropFd(state.fd);
    return;
  }
  if (std::this_thread::get_id() == thread_id_) return;  // the callback ends its own watch
  while (state.phase == State::Phase::kRunning) callback_done_.Wait(mu_);
}

void PeerWatcher::ForgetFd(int fd) {
  MutexLock lock(mu_);
  auto it = by_fd_.find(fd);
  if (it != by_fd_.end()) {
    for (auto& state : it->second.watches) state->phase = State::Phase::kDone;
    DropFd(fd);
  }
  // A callback of this descriptor that is running now must end before the descriptor is
  // closed and its number reused.
  if (std::this_thread::get_id() == thread_id_) return;
  while (running_fd_ == fd) callback_done_.Wait(mu_);
}

void PeerWatcher::Fire(uint64_t key) {
  Watches fired;
  {
    MutexLock lock(mu_);
    const int fd = FdOfKey(key);
    auto it = by_fd_.find(fd);
    if (it == by_fd_.end() || EventKey(it->second.generation, fd) != key) {
      // Its watch ended before the event came (one-shot: it comes once), or it was
      // unregistered after epoll_wait returned; the descriptor number may be watched again
      // by now, under a newer generation.
      ++stale_events_;
      return;
    }
    armed_ -= it->second.watches.size();
    fired = std::move(it->second.watches);
    it->second.watches.clear();
    DropFd(fd);
    for (auto& state : fired) state->phase = State::Phase::kRunning;
    running_fd_ = fd;
  }
  for (auto& state : fired) {
    try {
      state->on_close();
    } catch (...) {
      // A callback's failure must not end the watcher; the watch counts as fired.
    }
  }
  {
    MutexLock lock(mu_);
    for (auto& state : fired) state->phase = State::Phase::kDone;
    running_fd_ = -1;
  }
  callback_done_.NotifyAll();
}

void PeerWatcher::Run() {
  constexpr int kMaxEvents = 64;
  epoll_event events[kMaxEvents];
  for (;;) {
    int n = epoll_wait(epoll_fd_.get(), events, kMaxEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // only EBADF/EINVAL/EFAULT remain: our own descriptors are broken
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == 0) {
        MutexLock lock(mu_);
        if (stopped_) return;
        continue;
      }
      Fire(events[i].data.u64);
    }
  }
}

}  // namespace quillet::http
