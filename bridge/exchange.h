#pragma once
// Exchange: where the host's terminal command, the device's polls on "/getjob" and the
// device's results on "/putresult" meet. It holds the job slot and the result slot with their
// events and decides, under one lock, every hand-over between them. It logs nothing: each
// call tells its caller what happened (a result that will never be delivered, a job a poll
// took) and the caller writes the lines.
//
// Threads: every member may be called from any thread. The waits block on events (never
// poll); no call holds the lock while it waits. A call that sets an event wakes the threads
// it releases only after it has released the lock (platform::DeferWakes). The stop event
// belongs to the owner, who sets it to end every wait.
//
// Invariants, each true whenever mu_ is free:
//  1. PollEvent is set exactly while polls_in_progress_ > 0.
//  2. JobEvent is set exactly while CurrentJob holds a job that no result has answered yet.
//  3. A command's clean-up (also when its host left) empties CurrentJob: no poll receives
//     that job afterwards, not even one already woken by its publication.
//  4. Once only: a result whose id equals the published job's id answers the job when it is
//     posted. JobEvent is reset in the same step, so a poll that begins afterwards waits for
//     the next job; polls already woken by the publication still receive this one (the job
//     stays in its slot until the command's clean-up).
//  5. CurrentResult holds a result only while a job is published, and never a second result
//     for an answered job: the answering result cannot be displaced before its command
//     takes it.
//  6. Every posted result ends exactly once: taken by a command (TakeResult), or handed back
//     as not delivered by PostResult (refused or displaced), by ClearResult or by EndCommand.
//
// One command at a time is the host's contract. When commands overlap, a later command's
// ClearResult wakes an earlier one waiting for its result (which then gets none), and a
// command's clean-up leaves alone a newer command's job and result.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/documents.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "platform/event.h"

namespace quillet::bridge {

class Exchange {
 public:
  // `stop_event` ends every wait when set; it must outlive the exchange.
  explicit Exchange(platform::Event& stop_event);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // How a command's wait ended.
  enum class WaitEnd {
    kReady,     // a poll is in progress / a result was taken
    kEnded,     // time-out, stop, or a wake-up that found nothing for this command
    kHostGone,  // the host's connection closed
  };

  // ---- The device's polls; any number at once. ----

  // A poll is in progress from BeginPoll to EndPoll (call EndPoll in every case). `from`
  // ("address:port") and the time are kept as the latest poll's, for the status.
  void BeginPoll(std::string_view from = {}) EXCLUDES(mu_);
  void EndPoll() EXCLUDES(mu_);
  int PollsInProgressForTesting() EXCLUDES(mu_);
  // Waits without limit for a published job. None when the stop event or `device_gone` ended
  // the wait, when the device is gone by the time the slot is read, or when the job was
  // withdrawn or cleaned up meanwhile. A job given here counts as taken by the device.
  std::shared_ptr<iJob> WaitForJob(platform::Event& device_gone) EXCLUDES(mu_);

  // ---- The device's results. ----

  // Offers a posted result. Gives the result that will never reach a command because of this
  // post, if any: the posted one itself when no job is published or the job is answered
  // already, or the one it displaced from the slot (a result for another job not yet taken).
  std::shared_ptr<iResult> PostResult(const std::shared_ptr<iResult>& result) EXCLUDES(mu_);

  // ---- The host's command. ----

  // Empties the result slot and wakes every command waiting for a result at this instant.
  // Gives the result discarded, if any (it will never be delivered).
  std::shared_ptr<iResult> ClearResult() EXCLUDES(mu_);
  // Waits until a poll is in progress (kReady), the time-out passes or stop (kEnded), or the
  // host leaves (kHostGone). `timeout_ms` -1 waits without limit.
  WaitEnd WaitForDevice(int32_t timeout_ms, platform::Event& host_gone);
  // Puts `job` into the job slot and sets JobEvent.
  void PublishJob(const std::shared_ptr<iJob>& job) EXCLUDES(mu_);

  struct Taken {
    WaitEnd end = WaitEnd::kEnded;
    std::shared_ptr<iResult> result;  // set only with kReady
  };
  // Waits for a result (`timeout_ms` 0 or -1: no limit) and takes it out of the slot in the
  // same step as reading it. kEnded on time-out, stop, a wake-up with an empty slot, or when
  // `own_job` is no longer the published job; kHostGone when the host left first.
  Taken TakeResult(const std::shared_ptr<iJob>& own_job, int32_t timeout_ms,
                   platform::Event& host_gone) EXCLUDES(mu_);
  struct CommandEnd {
    std::shared_ptr<iResult> discarded;  // the result the clean-up emptied out, if any
    // A poll took `own_job`, or it is no longer in the slot (a newer command replaced it, or
    // it was never published: the caller knows which).
    bool device_may_hold_job = false;
  };
  // The command's clean-up, also when its host left: empties the job slot while it holds
  // `own_job` (no poll receives the job after this call and the status page no longer shows
  // it), and the result slot unless a newer command's job is published. Calling it again is
  // harmless.
  CommandEnd EndCommand(const std::shared_ptr<iJob>& own_job) EXCLUDES(mu_);

  // The id of the published job while JobEvent is set (a test without waiting), else empty.
  std::string PeekJobId() EXCLUDES(mu_);

  // What the status shows, copied under the lock in one step.
  struct Snapshot {
    int polls_in_progress = 0;
    std::optional<std::chrono::system_clock::time_point> last_poll_at;
    std::string last_poll_from;
    // The published job while JobEvent is set (the job PeekJobId names).
    struct Job {
      std::string id;
      std::chrono::system_clock::time_point published_at;
      bool taken = false;  // a poll took it
    };
    std::optional<Job> job;
  };
  Snapshot TakeSnapshot() EXCLUDES(mu_);

 private:
  // Resets ResultEvent, empties the slot and pulses ResultEvent; gives what the slot held.
  std::shared_ptr<iResult> EmptyResultSlot() REQUIRES(mu_);
  // Resets JobEvent and empties the job slot.
  void EmptyJobSlot() REQUIRES(mu_);

  platform::Event& StopEvent;
  // Manual-reset events; set and reset only under mu_ (waited for without it). Each event has
  // its own lock inside, so the analysis cannot hold their callers to mu_: the invariants
  // above say why they must be.
  platform::Event JobEvent{platform::Event::Mode::kManualReset};
  platform::Event PollEvent{platform::Event::Mode::kManualReset};
  platform::Event ResultEvent{platform::Event::Mode::kManualReset};

  Mutex mu_;
  std::shared_ptr<iJob> CurrentJob GUARDED_BY(mu_);
  std::shared_ptr<iResult> CurrentResult GUARDED_BY(mu_);
  bool job_taken_ GUARDED_BY(mu_) = false;     // a poll took CurrentJob
  bool job_answered_ GUARDED_BY(mu_) = false;  // a result with CurrentJob's id was accepted
  int polls_in_progress_ GUARDED_BY(mu_) = 0;
  std::chrono::system_clock::time_point published_at_ GUARDED_BY(mu_);  // of CurrentJob
  std::optional<std::chrono::system_clock::time_point> last_poll_at_ GUARDED_BY(mu_);
  std::string last_poll_from_ GUARDED_BY(mu_);
};

}  // namespace quillet::bridge
