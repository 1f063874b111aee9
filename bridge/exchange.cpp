#include "bridge/exchange.h"

namespace quillet::bridge {

Exchange::Exchange(platform::Event& stop_event) : StopEvent(stop_event) {}

// ---- Polls ----

void Exchange::BeginPoll(std::string_view from) {
  const auto now = std::chrono::system_clock::now();
  platform::DeferWakes wakes;  // until mu_ is free
  MutexLock lock(mu_);
  last_poll_at_ = now;
  last_poll_from_.assign(from);  // in the capacity of the polls before
  ++polls_in_progress_;
  PollEvent.Set();
}

void Exchange::EndPoll() {
  MutexLock lock(mu_);
  if (--polls_in_progress_ == 0) PollEvent.Reset();
}

int Exchange::PollsInProgressForTesting() {
  MutexLock lock(mu_);
  return polls_in_progress_;
}

std::shared_ptr<iJob> Exchange::WaitForJob(platform::Event& device_gone) {
  const int32_t got = platform::WaitForAny(
      {&JobEvent.waitable(), &StopEvent.waitable(), &device_gone.waitable()}, platform::kInfinite);
  if (got != 0) return nullptr;
  MutexLock lock(mu_);
  // A device that left meanwhile would never see the job: leave it for the next poll.
  if (device_gone.IsSet() || !CurrentJob) return nullptr;
  job_taken_ = true;
  return CurrentJob;
}

// ---- Results ----

std::shared_ptr<iResult> Exchange::PostResult(const std::shared_ptr<iResult>& result) {
  platform::DeferWakes wakes;  // until mu_ is free
  MutexLock lock(mu_);
  // Nobody can take it: no job is out, or its job has its answer already.
  if (!CurrentJob || job_answered_) return result;
  std::shared_ptr<iResult> displaced = std::move(CurrentResult);
  CurrentResult = result;
  if (result->GetId() == CurrentJob->GetId()) {
    job_answered_ = true;
    JobEvent.Reset();
  }
  ResultEvent.Set();
  return displaced;
}

// ---- Commands ----

std::shared_ptr<iResult> Exchange::EmptyResultSlot() {
  ResultEvent.Reset();
  std::shared_ptr<iResult> discarded = std::move(CurrentResult);
  CurrentResult.reset();
  ResultEvent.Pulse();  // wakes every command waiting for a result at this instant
  return discarded;
}

void Exchange::EmptyJobSlot() {
  JobEvent.Reset();
  CurrentJob.reset();
  job_taken_ = false;
  job_answered_ = false;
}

std::shared_ptr<iResult> Exchange::ClearResult() {
  platform::DeferWakes wakes;  // until mu_ is free
  MutexLock lock(mu_);
  return EmptyResultSlot();
}

Exchange::WaitEnd Exchange::WaitForDevice(int32_t timeout_ms, platform::Event& host_gone) {
  switch (platform::WaitForAny(
      {&PollEvent.waitable(), &StopEvent.waitable(), &host_gone.waitable()}, timeout_ms)) {
    case 0:
      return WaitEnd::kReady;
    case 2:
      return WaitEnd::kHostGone;
    default:
      return WaitEnd::kEnded;
  }
}

void Exchange::PublishJob(const std::shared_ptr<iJob>& job) {
  const auto now = std::chrono::system_clock::now();
  platform::DeferWakes wakes;  // until mu_ is free
  MutexLock lock(mu_);
  CurrentJob = job;
  published_at_ = now;
  job_taken_ = false;
  job_answered_ = false;
  JobEvent.Set();
}

Exchange::Taken Exchange::TakeResult(const std::shared_ptr<iJob>& own_job, int32_t timeout_ms,
                                     platform::Event& host_gone) {
  if (timeout_ms == 0) timeout_ms = platform::kInfinite;
  const int32_t got = platform::WaitForAny(
      {&ResultEvent.waitable(), &StopEvent.waitable(), &host_gone.waitable()}, timeout_ms);
  if (got == 2) return {WaitEnd::kHostGone, nullptr};
  if (got != 0) return {};
  platform::DeferWakes wakes;  // until mu_ is free
  MutexLock lock(mu_);
  // A newer command has published its job: this command was woken to end, and a result in
  // the slot is the newer command's.
  if (CurrentJob != own_job || !CurrentResult) return {};
  // Taking it out of the slot is one step with reading it: a result posted meanwhile is
  // never discarded unseen.
  return {WaitEnd::kReady, EmptyResultSlot()};
}

Exchange::CommandEnd Exchange::EndCommand(const std::shared_ptr<iJob>& own_job) {
  platform::DeferWakes wakes;  // until mu_ is free
  MutexLock lock(mu_);
  CommandEnd end;
  end.device_may_hold_job = CurrentJob != own_job || job_taken_;
  if (!CurrentJob || CurrentJob == own_job) {
    end.discarded = EmptyResultSlot();
    if (CurrentJob) EmptyJobSlot();
  }
  return end;
}

std::string Exchange::PeekJobId() {
  MutexLock lock(mu_);
  if (JobEvent.IsSet() && CurrentJob) return CurrentJob->GetId();
  return {};
}

Exchange::Snapshot Exchange::TakeSnapshot() {
  MutexLock lock(mu_);
  Snapshot snapshot;
  snapshot.polls_in_progress = polls_in_progress_;
  snapshot.last_poll_at = last_poll_at_;
  snapshot.last_poll_from = last_poll_from_;
  if (JobEvent.IsSet() && CurrentJob) {
    snapshot.job = Snapshot::Job{CurrentJob->GetId(), published_at_, job_taken_};
  }
  return snapshot;
}

}  // namespace quillet::bridge
