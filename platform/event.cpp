#include "platform/event.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "platform/waitable.h"

namespace quillet::platform {

namespace {

// Signalled whenever a wait registers; lets tests wait for waiters without sleeping.
CondVar& WaiterRegistered() {
  static CondVar cv;
  return cv;
}

// Under the dispatch lock: the result for the first signalled object in list order, or
// Waiter::kPending when none is.
int32_t TrySatisfyLocked(std::span<Waitable* const> objects) REQUIRES(DispatchMutex()) {
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i]->IsSignalledLocked()) return objects[i]->ConsumeLocked(static_cast<int32_t>(i));
  }
  return Waiter::kPending;
}

// The wake-ups this thread owes while a DeferWakes lives on it.
struct PendingWakes {
  int depth = 0;  // DeferWakes alive on this thread
  std::vector<Waiter*> waiters;
};
thread_local PendingWakes t_pending;

// Under the dispatch lock: `waiter` was just satisfied.
void WakeSoon(Waiter& waiter) {
  if (t_pending.depth > 0) {
    try {
      t_pending.waiters.push_back(&waiter);
      return;
    } catch (const std::bad_alloc&) {
      // Woken now instead: sooner than asked, never lost.
    }
  }
  waiter.wake.Wake();
}

}  // namespace

DeferWakes::DeferWakes() { ++t_pending.depth; }

DeferWakes::~DeferWakes() {
  if (--t_pending.depth > 0) return;
  // Waking runs no code that could add to the list; a woken waiter is not touched again.
  for (Waiter* waiter : t_pending.waiters) waiter->wake.Wake();
  t_pending.waiters.clear();  // the capacity stays for the next batch on this thread
}

Mutex& DispatchMutex() {
  // The destructor of std::mutex (and so of Mutex) is trivial, so threads still running at
  // exit may use it.
  static Mutex mutex;
  return mutex;
}

void Waitable::DispatchLocked() {
  // Satisfying a waiter never registers or unregisters one, so the list is stable here.
  for (Waiter* waiter : waiters_) {
    if (!IsSignalledLocked()) return;
    if (waiter->result != Waiter::kPending) continue;
    // Invariant: a pending waiter had no signalled object when it last looked, so the
    // objects before this one are still clear unless they were signalled without dispatch.
    waiter->result = TrySatisfyLocked(waiter->objects);
    if (waiter->result != Waiter::kPending) WakeSoon(*waiter);
  }
}

size_t Waitable::PendingWaitersLocked() const {
  // A loop, not count_if: the analysis does not see the lock held inside a lambda.
  size_t pending = 0;
  for (const Waiter* waiter : waiters_) pending += waiter->result == Waiter::kPending ? 1 : 0;
  return pending;
}

size_t Waitable::PendingWaitersForTesting() const {
  MutexLock lock(DispatchMutex());
  return PendingWaitersLocked();
}

bool WaitForPendingWaitersForTesting(const Waitable& object, size_t count, int32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  MutexLock lock(DispatchMutex());
  while (object.PendingWaitersLocked() < count) {
    if (!WaiterRegistered().WaitUntil(DispatchMutex(), deadline)) {
      return object.PendingWaitersLocked() >= count;
    }
  }
  return true;
}

namespace {

class EventWaitable final : public Waitable {
 public:
  EventWaitable(Event::Mode mode, bool set)
      : auto_reset_(mode == Event::Mode::kAutoReset), set_(set), published_(set) {}

  bool IsSignalledLocked() const override REQUIRES(DispatchMutex()) { return set_; }
  int32_t ConsumeLocked(int32_t index) override REQUIRES(DispatchMutex()) {
    if (auto_reset_) {
      set_ = false;
      Publish();
    }
    return index;
  }

  void SetLocked() REQUIRES(DispatchMutex()) {
    set_ = true;
    DispatchLocked();
  }
  void ResetLocked() REQUIRES(DispatchMutex()) { set_ = false; }
  // Ends every operation under the lock that changed the state.
  void Publish() REQUIRES(DispatchMutex()) { published_.store(set_, std::memory_order_release); }
  // The state as the last operation under the lock left it, read without the lock: a pulse's
  // moment of being set is never seen.
  bool IsSetPublished() const { return published_.load(std::memory_order_acquire); }

 private:
  const bool auto_reset_;
  bool set_ GUARDED_BY(DispatchMutex());
  std::atomic<bool> published_;
};

EventWaitable& AsEvent(Waitable& w) { return static_cast<EventWaitable&>(w); }

}  // namespace

Event::Event(Mode mode, bool initially_set)
    : impl_(std::make_unique<EventWaitable>(mode, initially_set)) {}

Event::~Event() = default;

void Event::Set() {
  DispatchLock lock;
  AsEvent(*impl_).SetLocked();
  AsEvent(*impl_).Publish();
}

void Event::Reset() {
  // Already reset: nothing to do, and no lock to take (events are reset far more often than
  // they are set).
  if (!AsEvent(*impl_).IsSetPublished()) return;
  MutexLock lock(DispatchMutex());
  AsEvent(*impl_).ResetLocked();
  AsEvent(*impl_).Publish();
}

void Event::Pulse() {
  // Every waiter that the set state satisfies is decided before the lock is released, so
  // exactly the threads waiting at this instant are woken.
  DispatchLock lock;
  AsEvent(*impl_).SetLocked();
  AsEvent(*impl_).ResetLocked();
  AsEvent(*impl_).Publish();
}

bool Event::IsSet() const { return static_cast<const EventWaitable&>(*impl_).IsSetPublished(); }

int32_t WaitForAny(std::span<Waitable* const> objects, int32_t timeout_ms) {
  if (objects.empty() || std::find(objects.begin(), objects.end(), nullptr) != objects.end()) {
    return kWaitFailed;
  }
  const auto start = std::chrono::steady_clock::now();
  for (Waitable* object : objects) object->PrepareWait();

  Waiter waiter(objects);
  {
    MutexLock lock(DispatchMutex());
    const int32_t at_once = TrySatisfyLocked(objects);
    if (at_once != Waiter::kPending) return at_once;
    if (timeout_ms == 0) return kWaitTimeout;
    for (Waitable* object : objects) object->waiters_.push_back(&waiter);
    WaiterRegistered().NotifyAll();
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout_ms > 0) deadline = start + std::chrono::milliseconds(timeout_ms);
  const bool woken = waiter.wake.SleepUntil(deadline);

  int32_t result;
  {
    MutexLock lock(DispatchMutex());
    for (Waitable* object : objects) {
      auto& list = object->waiters_;
      list.erase(std::remove(list.begin(), list.end(), &waiter), list.end());
    }
    result = waiter.result;
  }
  // Satisfied just as the time ran out: the thread that satisfied it is on its way to wake
  // it, and `waiter` must outlive that.
  if (!woken && result != Waiter::kPending) waiter.wake.Sleep();
  return result != Waiter::kPending ? result : kWaitTimeout;
}

int32_t WaitForAny(std::initializer_list<Waitable*> objects, int32_t timeout_ms) {
  return WaitForAny(std::span<Waitable* const>(objects.begin(), objects.size()), timeout_ms);
}

void Pause(int32_t ms) {
  // A negative or zero pause returns at once: nothing in the service pauses without limit.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace quillet::platform
