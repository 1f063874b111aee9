#pragma once
// Refuser: the HTTP server's housekeeping thread, private to http/. It answers connections
// that cannot be served (over the connection cap, or whose thread did not start) with 503 and
// closes them without a reset: the reply goes out at once, the sending side is shut down and
// whatever the client still sends is read and dropped until it closes (1 s quiet, 2 s at
// most). It also flushes the rate-limited refusal reports, so that no report makes the
// acceptor or a connection thread wait for the log.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/unique_fd.h"
#include "http/http_server.h"
#include "http/limits.h"

namespace quillet::http {

class Refuser {
 public:
  // `slot_freed` runs on the refuser's thread whenever a refused connection is closed.
  Refuser(ReportFn report, std::function<void()> slot_freed);
  ~Refuser();
  Refuser(const Refuser&) = delete;
  Refuser& operator=(const Refuser&) = delete;

  // Throws std::runtime_error when the thread or its descriptor cannot be had.
  void Start();
  // Closes what is still being refused, makes the last reports and ends the thread.
  void Stop();

  RefusalReports& reports() { return reports_; }
  // Connections being refused now.
  size_t refusing() const { return refusing_.load(); }
  // Takes `fd` (owned from now on) and answers it with a 503 carrying `reason`. Any thread.
  void Refuse(int fd, std::string reason);

 private:
  struct Pending {
    int fd;
    std::string reason;
  };
  struct Draining {
    int fd;
    std::chrono::steady_clock::time_point quiet_until;
    std::chrono::steady_clock::time_point close_by;
  };

  void Wake();
  void Loop();
  void CloseDraining(size_t index);

  const ReportFn report_;
  const std::function<void()> slot_freed_;
  RefusalReports reports_;
  UniqueFd wake_fd_;
  std::thread thread_;
  std::atomic<size_t> refusing_{0};

  Mutex mu_;
  std::vector<Pending> pending_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // The thread's own.
  std::vector<Draining> draining_;
};

}  // namespace quillet::http
