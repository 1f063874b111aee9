#pragma once
// Inside of the platform module (not for other modules): the base of every object that
// WaitForAny accepts, and the dispatch lock that makes "test all objects, then sleep" and
// "signal, then wake the waiters that the signal satisfies" atomic with respect to each other.
//
// One process-wide lock guards the state of every Waitable and every registered wait. It is
// held only for a few instructions per operation; in exchange a wait over several objects is
// decided in list order at one instant, exactly like the host system's dispatcher does it.

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/container/small_vector.hpp>

#include "common/mutex.h"
#include "common/parker.h"
#include "common/thread_annotations.h"
#include "platform/event.h"

namespace quillet::platform {

class Waitable;

// The lock that guards every Waitable's state and waiter list.
Mutex& DispatchMutex();

// One blocked WaitForAny. Lives on the waiting thread's stack while it is registered, and
// until whoever satisfied it has woken it.
struct Waiter {
  static constexpr int32_t kPending = INT32_MIN;
  explicit Waiter(std::span<Waitable* const> list) : objects(list) {}
  std::span<Waitable* const> objects;
  Parker wake;  // woken once, by the thread that satisfied the wait
  int32_t result GUARDED_BY(DispatchMutex()) = kPending;
};

// Holds DispatchMutex() with the wake-ups deferred (see DeferWakes): the threads whose waits
// were satisfied under it are woken after the lock is released, so they do not wake only to
// find it taken.
class SCOPED_CAPABILITY DispatchLock {
 public:
  DispatchLock() ACQUIRE(DispatchMutex()) { DispatchMutex().Lock(); }
  ~DispatchLock() RELEASE() { DispatchMutex().Unlock(); }  // then wakes_ ends and wakes
  DispatchLock(const DispatchLock&) = delete;
  DispatchLock& operator=(const DispatchLock&) = delete;

 private:
  DeferWakes wakes_;
};

class Waitable {
 public:
  Waitable() = default;
  virtual ~Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  // Called without the dispatch lock before a wait lists this object; may block briefly
  // (a host mutex makes its first attempt to take ownership here).
  virtual void PrepareWait() EXCLUDES(DispatchMutex()) {}
  // Under the dispatch lock: would a wait end on this object now?
  virtual bool IsSignalledLocked() const REQUIRES(DispatchMutex()) = 0;
  // Under the dispatch lock, only when IsSignalledLocked(): takes the signal (an auto-reset
  // event clears, an abandoned host mutex reports it once) and gives the wait's result for
  // position `index`.
  virtual int32_t ConsumeLocked(int32_t index) REQUIRES(DispatchMutex()) = 0;

  // Test support: number of waits registered on this object and not yet satisfied.
  size_t PendingWaitersForTesting() const EXCLUDES(DispatchMutex());
  size_t PendingWaitersLocked() const REQUIRES(DispatchMutex());

 protected:
  // Under the dispatch lock, after this object became signalled: satisfies the registered
  // waits in the order they started, as long as this object stays signalled. Their threads
  // are woken when the caller's outermost DeferWakes ends (at once without one).
  void DispatchLocked() REQUIRES(DispatchMutex());

 private:
  friend int32_t WaitForAny(std::span<Waitable* const> objects, int32_t timeout_ms);
  // Oldest first. Most objects are waited for by one or two threads at a time, and many live
  // for one request: those waits allocate nothing for the list.
  boost::container::small_vector<Waiter*, 2> waiters_ GUARDED_BY(DispatchMutex());
};

// Test support: blocks until at least `count` waits are pending on `object` or `timeout_ms`
// passed; true when they are.
bool WaitForPendingWaitersForTesting(const Waitable& object, size_t count, int32_t timeout_ms)
    EXCLUDES(DispatchMutex());

}  // namespace quillet::platform
