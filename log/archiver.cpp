#include "log/archiver.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace quillet::log {

namespace {
constexpr int kArchiverNice = 10;  // the archiver thread's nice value (Linux: per thread)
}  // namespace

struct TArchiver::State {
  Step step;
  Report report;
  std::atomic<bool> stop{false};  // also seen by the step between files

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::optional<ArchiveFamily> requested;  // mutex
  bool running = false;                    // mutex: a step is under way
  bool ended = false;                      // mutex: the thread body has returned
  std::string error_text;                  // mutex
  std::set<std::string> reported;          // thread only: failures shown in this episode
  std::thread thread;

  void Run();
};

void TArchiver::State::Run() {
  // Packing is background work: on a busy machine the threads that serve requests and drain
  // the log come first. Best effort; the step runs at normal priority when this fails.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kArchiverNice);
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    cv.wait(lock, [this] { return requested.has_value() || stop.load(); });
    if (stop.load()) break;
    ArchiveFamily family = std::move(*requested);
    requested.reset();
    running = true;
    lock.unlock();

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

    lock.lock();
    error_text = std::move(failures);
    running = false;
    cv.notify_all();
  }
  ended = true;
  cv.notify_all();
}

TArchiver::TArchiver(Step step, Report report) : state_(std::make_shared<State>()) {
  state_->step = std::move(step);
  state_->report = std::move(report);
  state_->thread = std::thread([state = state_] { state->Run(); });
}

TArchiver::~TArchiver() {
  if (state_->thread.joinable()) Stop(kArchiverStopTimeoutMs);
}

void TArchiver::Request(ArchiveFamily family) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->stop.load()) return;
  state_->requested = std::move(family);
  state_->cv.notify_all();
}

bool TArchiver::WaitIdle(int32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] {
    return state_->ended || (!state_->requested.has_value() && !state_->running);
  });
}

std::string TArchiver::ErrorText() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->error_text;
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
    std::unique_lock<std::mutex> lock(s.mutex);
    s.stop.store(true);
    s.cv.notify_all();
    ended = s.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&s] { return s.ended; });
  }
  if (ended) {
    s.thread.join();
  } else {
    s.thread.detach();  // it holds its own reference to the state
  }
  return ended;
}

}  // namespace quillet::log
