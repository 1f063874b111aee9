#pragma once
// PeerWatcher: one thread that watches the sockets of waiting requests (long polls) with epoll
// and runs a callback when a peer closes or resets its connection. It never reads from the
// sockets, so a watched connection's data stays where it is. Private to http/.

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>

#include "common/mutex.h"
#include "common/unique_fd.h"
#include "http/http_server.h"

namespace quillet::http {

class PeerWatcher : public std::enable_shared_from_this<PeerWatcher> {
 public:
  // Throws std::runtime_error when epoll or the wake-up descriptor cannot be created.
  PeerWatcher();
  ~PeerWatcher();
  PeerWatcher(const PeerWatcher&) = delete;
  PeerWatcher& operator=(const PeerWatcher&) = delete;

  // Watches `fd` until the returned PeerWatch ends or `on_close` has run. The thread starts
  // with the first watch. Throws std::runtime_error when the socket cannot be watched.
  PeerWatch Watch(int fd, std::function<void()> on_close) EXCLUDES(mu_);
  // Drops every armed watch of `fd` (the connection is ending) and waits for running callbacks.
  void ForgetFd(int fd) EXCLUDES(mu_);
  // Ends the thread; armed watches then never fire. Idempotent.
  void Stop() EXCLUDES(mu_);

  // Watches armed now (for tests and diagnostics).
  size_t armed_count() const EXCLUDES(mu_);
  // Events that came for a registration nobody watched any more.
  uint64_t StaleEventsForTesting() const EXCLUDES(mu_);

 private:
  friend class PeerWatch;
  using State = PeerWatch::State;

  void Run() EXCLUDES(mu_);
  // An epoll event's data: the registration's generation above its descriptor number.
  static uint64_t EventKey(uint32_t generation, int fd) {
    return uint64_t{generation} << 32 | static_cast<uint32_t>(fd);
  }
  static int FdOfKey(uint64_t key) { return static_cast<int>(key & 0xFFFFFFFFu); }
  // Fires the registration of `key` (if still live): its callbacks run outside mu_.
  void Fire(uint64_t key) EXCLUDES(mu_);
  // Unregisters `state` if it is still armed, else waits while its callback runs (unless the
  // callback itself is the caller).
  void Unregister(State& state) REQUIRES(mu_);
  // Forgets `fd`'s registration (its bookkeeping; the epoll entry ends with the descriptor).
  void DropFd(int fd) REQUIRES(mu_);

  // One epoll registration per descriptor; `generation` tells a live registration from a
  // stale event of an earlier one on a reused descriptor number.
  // A connection has one watch at a time as a rule: it is kept without an allocation.
  using Watches = boost::container::small_vector<std::shared_ptr<State>, 1>;
  struct FdEntry {
    uint32_t generation = 0;
    Watches watches;
  };

  UniqueFd epoll_fd_;
  UniqueFd wake_fd_;

  mutable Mutex mu_;
  CondVar callback_done_;                         // with mu_: a callback finished
  uint32_t next_generation_ GUARDED_BY(mu_) = 1;  // wraps, skipping 0
  std::unordered_map<int, FdEntry> by_fd_ GUARDED_BY(mu_);
  size_t armed_ GUARDED_BY(mu_) = 0;
  uint64_t stale_events_ GUARDED_BY(mu_) = 0;
  // The descriptor whose callbacks run now, -1 for none.
  int running_fd_ GUARDED_BY(mu_) = -1;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);  // started by the first Watch
  std::thread::id thread_id_ GUARDED_BY(mu_);
};

}  // namespace quillet::http
