#include "platform/event.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/waitable.h"

namespace quillet::platform {

namespace {

// Signalled whenever a wait registers; lets tests wait for waiters without sleeping.
std::condition_variable& WaiterRegistered() {
  static std::condition_variable cv;
  return cv;
}

// Under the dispatch lock: the result for the first signalled object in list order, or
// Waiter::kPending when none is.
int32_t TrySatisfyLocked(std::span<Waitable* const> objects) {
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i]->IsSignalledLocked()) return objects[i]->ConsumeLocked(static_cast<int32_t>(i));
  }
  return Waiter::kPending;
}

}  // namespace

std::mutex& DispatchMutex() {
  // The destructor of std::mutex is trivial, so threads still running at exit may use it.
  static std::mutex mutex;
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
    if (waiter->result != Waiter::kPending) waiter->wake.notify_one();
  }
}

size_t Waitable::PendingWaitersLocked() const {
  return static_cast<size_t>(std::count_if(waiters_.begin(), waiters_.end(), [](const Waiter* w) {
    return w->result == Waiter::kPending;
  }));
}

size_t Waitable::PendingWaitersForTesting() const {
  std::lock_guard lock(DispatchMutex());
  return PendingWaitersLocked();
}

bool WaitForPendingWaitersForTesting(const Waitable& object, size_t count, int32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(DispatchMutex());
  return WaiterRegistered().wait_until(lock, deadline,
                                       [&] { return object.PendingWaitersLocked() >= count; });
}

namespace {

class EventWaitable final : public Waitable {
 public:
  EventWaitable(Event::Mode mode, bool set) : auto_reset_(mode == Event::Mode::kAutoReset), set_(set) {}

  bool IsSignalledLocked() const override { return set_; }
  int32_t ConsumeLocked(int32_t index) override {
    if (auto_reset_) set_ = false;
    return index;
  }

  void SetLocked() {
    set_ = true;
    DispatchLocked();
  }
  void ResetLocked() { set_ = false; }
  bool IsSetLocked() const { return set_; }

 private:
  const bool auto_reset_;
  bool set_;  // guarded by DispatchMutex()
};

EventWaitable& AsEvent(Waitable& w) { return static_cast<EventWaitable&>(w); }

}  // namespace

Event::Event(Mode mode, bool initially_set)
    : impl_(std::make_unique<EventWaitable>(mode, initially_set)) {}

Event::~Event() = default;

void Event::Set() {
  std::lock_guard lock(DispatchMutex());
  AsEvent(*impl_).SetLocked();
}

void Event::Reset() {
  std::lock_guard lock(DispatchMutex());
  AsEvent(*impl_).ResetLocked();
}

void Event::Pulse() {
  // Every waiter that the set state satisfies is decided before the lock is released, so
  // exactly the threads waiting at this instant are woken.
  std::lock_guard lock(DispatchMutex());
  AsEvent(*impl_).SetLocked();
  AsEvent(*impl_).ResetLocked();
}

bool Event::IsSet() const {
  std::lock_guard lock(DispatchMutex());
  return static_cast<const EventWaitable&>(*impl_).IsSetLocked();
}

int32_t WaitForAny(std::span<Waitable* const> objects, int32_t timeout_ms) {
  if (objects.empty() || std::find(objects.begin(), objects.end(), nullptr) != objects.end()) {
    return kWaitFailed;
  }
  const auto start = std::chrono::steady_clock::now();
  for (Waitable* object : objects) object->PrepareWait();

  std::unique_lock lock(DispatchMutex());
  const int32_t at_once = TrySatisfyLocked(objects);
  if (at_once != Waiter::kPending) return at_once;
  if (timeout_ms == 0) return kWaitTimeout;

  Waiter waiter(objects);
  for (Waitable* object : objects) object->waiters_.push_back(&waiter);
  WaiterRegistered().notify_all();
  const auto decided = [&waiter] { return waiter.result != Waiter::kPending; };
  if (timeout_ms < 0) {
    waiter.wake.wait(lock, decided);
  } else {
    waiter.wake.wait_until(lock, start + std::chrono::milliseconds(timeout_ms), decided);
  }
  for (Waitable* object : objects) std::erase(object->waiters_, &waiter);
  return decided() ? waiter.result : kWaitTimeout;
}

int32_t WaitForAny(std::initializer_list<Waitable*> objects, int32_t timeout_ms) {
  return WaitForAny(std::span<Waitable* const>(objects.begin(), objects.size()), timeout_ms);
}

void Pause(int32_t ms) {
  // A negative or zero pause returns at once: nothing in the service pauses without limit.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace quillet::platform
