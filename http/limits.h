#pragma once
// Shared bounds of the HTTP server, private to http/: the budget for request bodies held at
// once, and the counts of refusals that are reported at most once per second per kind.
// Both may be used from any thread; neither blocks beyond a short lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "http/http_server.h"

namespace quillet::http {

class BodyBudget {
 public:
  explicit BodyBudget(uint64_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes` when they fit beside what is held (nothing taken otherwise).
  bool TryTake(uint64_t bytes);
  void Give(uint64_t bytes);
  uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  uint64_t limit() const { return limit_; }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
};

// Bytes one request holds of a budget; given back when the hold ends. A hold without a
// budget grows without limit. One owner thread.
class BudgetHold {
 public:
  explicit BudgetHold(BodyBudget* budget) : budget_(budget) {}
  ~BudgetHold() { Release(); }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  bool TryGrow(uint64_t bytes);
  void Release();
  uint64_t bytes() const { return bytes_; }

 private:
  BodyBudget* budget_;
  uint64_t bytes_ = 0;
};

enum class RefusalKind { kConnectionLimit, kThreadStart, kBodyBudget, kSocketError };
inline constexpr int kRefusalKinds = 4;

// Counts refusals per kind. Flush reports a kind with pending counts when its last report is
// at least a second old: "<latest detail> (<count> since the last report)".
class RefusalReports {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kReportInterval = std::chrono::seconds(1);

  // `wake` is called (outside the lock) when a kind gets its first pending count, so that
  // the thread that flushes looks again.
  explicit RefusalReports(std::function<void()> wake) : wake_(std::move(wake)) {}

  void Count(RefusalKind kind, std::string detail);
  // Reports what is due through `report`; returns when the next report falls due, nullopt
  // when nothing is pending.
  std::optional<Clock::time_point> Flush(Clock::time_point now, const ReportFn& report);
  // Total counted of one kind since construction (tests and diagnostics).
  uint64_t total(RefusalKind kind) const;

 private:
  struct Kind {
    uint64_t pending = 0;
    uint64_t total = 0;
    std::string detail;
    std::optional<Clock::time_point> last_report;
  };
  const std::function<void()> wake_;
  mutable Mutex mu_;
  Kind kinds_[kRefusalKinds] GUARDED_BY(mu_);
};

}  // namespace quillet::http
