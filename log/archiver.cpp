#include "log/archiver.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "common/mutex.h"
#include "common/thread_name.h"

namespace quillet::log {

namespace {
constexpr int kArchiverNice = 10;  // the archiver thread's nice value (Linux: per thread)
}  // namespace

struct TArchiver::State {
  Step step;
  Report report;
  std::atomic<bool> stop{false};  // also seen by the step between files

  mutable Mutex mutex;
  CondVar cv;  // with mutex
  std::optional<ArchiveFamily> requested GUARDED_BY(mutex);
  bool running GUARDED_BY(mutex) = false;  // a step is under way
  bool ended GUARDED_BY(mutex) = false;    // the thread body has returned
  std::string error_text GUARDED_BY(mutex);
  std::set<std::string> reported;  // thread only: failures shown in this episode
  std::thread thread;

  void Run() EXCLUDES(mutex);
  bool IdleLocked() const REQUIRES(mutex) { return ended || (!requested.has_value() && !running); }
};

void TArchiver::State::Run() {
  // Packing is background work: on a busy machine the threads that serve requests and drain
  // the log come first. Best effort; the step runs at normal priority when this fails.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kArchiverNice);
  mutex.Lock();
  for (;;) {
    while (!requested.has_value() && !stop.load()) cv.Wait(mutex);
    if (stop.load()) break;
    ArchiveFamily family = std::move(*requested);
    requested.reset();
    running = true;
    mutex.Unlock();

    family.stop = &stop;
    std::string failures;
    try {
      step(family);
    } catch (const std::exception& e) {
      failures = e.what();
      if (failures.empty()) failures = "archive step failed";
    } catch (...) {
      failures = "archive step failed";
    }
    if (failures.empty()) {
      reported.clear();  // the episode is over: a later failure is news again
    } else {
      std::istringstream lines(failures);
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && reported.insert(line).second) report(line);
      }
    }

    mutex.Lock();
    error_text = std::move(failures);
    running = false;
    cv.NotifyAll();
  }
  ended = true;
  cv.NotifyAll();
  mutex.Unlock();
}

TArchiver::TArchiver(Step step, Report report) : state_(std::make_shared<State>()) {
  state_->step = std::move(step);
  state_->report = std::move(report);
  state_->thread = std::thread([state = state_] {
    NameThisThread("quillet-archive");
    state->Run();
  });
}

TArchiver::~TArchiver() {
  if (state_->thread.joinable()) Stop(kArchiverStopTimeoutMs);
}

void TArchiver::Request(ArchiveFamily family) {
  State& s = *state_;
  MutexLock lock(s.mutex);
  if (s.stop.load()) return;
  s.requested = std::move(family);
  s.cv.NotifyAll();
}

bool TArchiver::WaitIdleForTesting(int32_t timeout_ms) {
  State& s = *state_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  MutexLock lock(s.mutex);
  while (!s.IdleLocked() && s.cv.WaitUntil(s.mutex, deadline)) {
  }
  return s.IdleLocked();
}

std::string TArchiver::ErrorTextForTesting() const {
  const State& s = *state_;
  MutexLock lock(s.mutex);
  return s.error_text;
}

bool TArchiver::Stop(int32_t timeout_ms) {
  State& s = *state_;
  if (!s.thread.joinable()) return true;
  if (s.thread.get_id() == std::this_thread::get_id()) {
    // Freed by its own thread (it held the last reference to an owner): it ends on its own.
    s.stop.store(true);
    s.thread.detach();
    return true;
  }
  bool ended;
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    MutexLock lock(s.mutex);
    s.stop.store(true);
    s.cv.NotifyAll();
    while (!s.ended && s.cv.WaitUntil(s.mutex, deadline)) {
    }
    ended = s.ended;
  }
  if (ended) {
    s.thread.join();
  } else {
    s.thread.detach();  // it holds its own reference to the state
  }
  return ended;
}

}  // namespace quillet::log
