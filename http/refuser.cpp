#include "http/refuser.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>

#include "common/errno_text.h"
#include "common/thread_name.h"
#include "http/serve.h"

namespace quillet::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kQuietClose = std::chrono::milliseconds(1000);
constexpr auto kLongestRefusal = std::chrono::milliseconds(2000);

int MsUntil(Clock::time_point at, Clock::time_point now) {
  if (at <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

}  // namespace

Refuser::Refuser(ReportFn report, std::function<void()> slot_freed)
    : report_(std::move(report)),
      slot_freed_(std::move(slot_freed)),
      reports_([this] { Wake(); }) {}

Refuser::~Refuser() { Stop(); }

void Refuser::Start() {
  wake_fd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_.valid()) throw std::runtime_error(ErrnoMessage("eventfd", errno));
  thread_ = std::thread([this] {
    NameThisThread("quillet-refuse");
    Loop();
  });
}

void Refuser::Stop() {
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  if (!thread_.joinable()) return;
  Wake();
  thread_.join();
}

void Refuser::Wake() {
  if (!wake_fd_.valid()) return;
  uint64_t one = 1;
  // EAGAIN means the counter is already non-zero: the thread wakes anyway.
  static_cast<void>(write(wake_fd_.get(), &one, sizeof one));
}

void Refuser::Refuse(int fd, std::string reason) {
  refusing_.fetch_add(1);
  {
    MutexLock lock(mu_);
    pending_.push_back({fd, std::move(reason)});
  }
  Wake();
}

void Refuser::CloseDraining(size_t index) {
  close(draining_[index].fd);
  draining_[index] = draining_.back();
  draining_.pop_back();
  refusing_.fetch_sub(1);
  if (slot_freed_) slot_freed_();
}

void Refuser::Loop() {
  std::vector<pollfd> fds;
  bool stopping = false;
  while (!stopping || !draining_.empty()) {
    std::vector<Pending> pending;
    {
      MutexLock lock(mu_);
      pending.swap(pending_);
      stopping = stopping_;
    }
    const Clock::time_point now = Clock::now();
    for (Pending& p : pending) {
      const std::string reply = ServiceUnavailableReply(p.reason);
      // A fresh socket's send buffer takes the short reply whole; a client that cannot take
      // it gets what fits.
      static_cast<void>(send(p.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
      shutdown(p.fd, SHUT_WR);
      draining_.push_back({p.fd, now + kQuietClose, now + kLongestRefusal});
    }
    std::optional<Clock::time_point> next_report = reports_.Flush(now, report_);
    if (stopping) {
      // Last reports are out; what is still being refused is closed now.
      while (!draining_.empty()) CloseDraining(draining_.size() - 1);
      break;
    }

    Clock::time_point wake_at = now + std::chrono::hours(1);
    if (next_report) wake_at = std::min(wake_at, *next_report);
    fds.clear();
    fds.push_back({wake_fd_.get(), POLLIN, 0});
    for (const Draining& d : draining_) {
      fds.push_back({d.fd, POLLIN, 0});
      wake_at = std::min({wake_at, d.quiet_until, d.close_by});
    }
    const int n = poll(fds.data(), fds.size(), MsUntil(wake_at, Clock::now()));
    if (n < 0 && errno != EINTR) {
      // Nothing sensible is left to wait on: close what is being refused and carry on with
      // the reports alone.
      while (!draining_.empty()) CloseDraining(draining_.size() - 1);
      continue;
    }
    if (fds[0].revents != 0) {
      uint64_t count;
      static_cast<void>(read(wake_fd_.get(), &count, sizeof count));
    }
    const Clock::time_point after = Clock::now();
    // Walk backwards: CloseDraining moves the last entry into the closed one's place, and
    // fds[i + 1] belongs to draining_[i] as the list stood before the poll.
    for (size_t i = draining_.size(); i-- > 0;) {
      Draining& d = draining_[i];
      bool done = false;
      if (n > 0 && fds[i + 1].revents != 0) {
        char scrap[4096];
        for (;;) {
          const ssize_t got = recv(d.fd, scrap, sizeof scrap, MSG_DONTWAIT);
          if (got > 0) {
            d.quiet_until = std::min(after + kQuietClose, d.close_by);
            continue;
          }
          if (got < 0 && errno == EINTR) continue;
          done = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
      }
      if (done || after >= d.quiet_until || after >= d.close_by) CloseDraining(i);
    }
  }
  reports_.Flush(Clock::now() + RefusalReports::kReportInterval, report_);
}

}  // namespace quillet::http
