#pragma once
// Waitable objects and the wait for the first of several of them.
//
// Event is a manual-reset or auto-reset event. WaitForAny blocks (no polling, no CPU) until
// one object of the list is signalled or the time-out passes. When several are signalled,
// the first in list order wins. A manual-reset event stays set for every waiter; an
// auto-reset event releases exactly one waiter and clears itself. Pulse() sets and resets at
// once and wakes every thread waiting on the event at that instant. All members are
// thread-safe.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

namespace quillet::platform {

// Time-outs are signed 32-bit milliseconds; kInfinite (all bits set) waits without limit.
inline constexpr int32_t kInfinite = -1;
// WaitForAny results other than an index.
inline constexpr int32_t kWaitTimeout = 258;
inline constexpr int32_t kWaitAbandoned = 128;  // + index: a host mutex whose owner died
inline constexpr int32_t kWaitFailed = -1;

class Waitable;

class Event {
 public:
  enum class Mode { kManualReset, kAutoReset };
  explicit Event(Mode mode, bool initially_set = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // Set then reset at once: wakes every thread waiting at this instant (manual reset) or one
  // waiting thread (auto reset); a thread that starts waiting afterwards is not woken.
  void Pulse();
  // A test without waiting; does not consume an auto-reset event.
  bool IsSet() const;

  Waitable& waitable() { return *impl_; }

 private:
  std::unique_ptr<Waitable> impl_;
};

// While one lives on a thread, the threads whose waits this thread satisfies (by Set or
// Pulse) are woken only when it ends; nested ones wake at the end of the outermost. Declare
// it before the lock under which events are set, so that it ends after that lock is
// released: a woken thread then finds the lock free instead of waking only to sleep on it.
// The waits themselves are decided at the Set, as always; only the wake-up moves.
class DeferWakes {
 public:
  DeferWakes();
  ~DeferWakes();
  DeferWakes(const DeferWakes&) = delete;
  DeferWakes& operator=(const DeferWakes&) = delete;
};

// Waits for the first signalled object of `objects` (in list order). Returns its index,
// kWaitTimeout when `timeout_ms` passed (a negative time-out waits without limit),
// kWaitAbandoned + index for an abandoned host mutex (this process then owns it).
int32_t WaitForAny(std::span<Waitable* const> objects, int32_t timeout_ms);
int32_t WaitForAny(std::initializer_list<Waitable*> objects, int32_t timeout_ms);

// Sleeps for `ms` milliseconds.
void Pause(int32_t ms);

}  // namespace quillet::platform
