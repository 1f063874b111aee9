#include "http/limits.h"

namespace quillet::http {

bool BodyBudget::TryTake(uint64_t bytes) {
  uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void BodyBudget::Give(uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

bool BudgetHold::TryGrow(uint64_t bytes) {
  if (budget_ != nullptr && !budget_->TryTake(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void BudgetHold::Release() {
  if (budget_ != nullptr && bytes_ != 0) budget_->Give(bytes_);
  bytes_ = 0;
}

void RefusalReports::Count(RefusalKind kind, std::string detail) {
  bool first = false;
  {
    MutexLock lock(mu_);
    Kind& k = kinds_[static_cast<int>(kind)];
    first = k.pending++ == 0;
    ++k.total;
    k.detail = std::move(detail);
  }
  if (first && wake_) wake_();
}

std::optional<RefusalReports::Clock::time_point> RefusalReports::Flush(Clock::time_point now,
                                                                       const ReportFn& report) {
  std::string due[kRefusalKinds];
  std::optional<Clock::time_point> next;
  {
    MutexLock lock(mu_);
    for (int i = 0; i < kRefusalKinds; ++i) {
      Kind& k = kinds_[i];
      if (k.pending == 0) continue;
      if (k.last_report && now - *k.last_report < kReportInterval) {
        const Clock::time_point at = *k.last_report + kReportInterval;
        if (!next || at < *next) next = at;
        continue;
      }
      due[i] = k.detail + " (" + std::to_string(k.pending) + " since the last report)";
      k.pending = 0;
      k.last_report = now;
    }
  }
  for (const std::string& text : due) {
    if (text.empty() || !report) continue;
    try {
      report(text);
    } catch (...) {
      // A failing report must not take the server's housekeeping down.
    }
  }
  return next;
}

uint64_t RefusalReports::total(RefusalKind kind) const {
  MutexLock lock(mu_);
  return kinds_[static_cast<int>(kind)].total;
}

}  // namespace quillet::http
