#pragma once
// Parker: one thread sleeps on it, another wakes it, and the wake needs no lock. A waker that
// decided under its own lock whom to wake calls Wake after releasing that lock, so the woken
// thread does not wake only to sleep again on the lock the waker still holds.
//
// Lifetime: Wake touches the Parker's memory only in one atomic step, before its system call,
// which names the address alone (a stray wake-up there is harmless: every futex sleeper
// re-checks its word). So the sleeper may destroy or reuse the Parker as soon as it has seen
// the wake (IsWoken, or a Sleep that returned true). A sleeper that gives up while a wake is
// owed to it must still wait for that wake (Sleep) before it destroys the Parker or Resets it.
//
// One wake per sleep: after a wake the Parker stays woken until the sleeper Resets it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace quillet {

class Parker {
 public:
  Parker() = default;
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Sleeper: sleeps until woken (true) or until `deadline` passes (false); without a deadline
  // only a wake ends it. Returns at once when woken already.
  bool SleepUntil(std::optional<std::chrono::steady_clock::time_point> deadline);
  void Sleep() { static_cast<void>(SleepUntil(std::nullopt)); }
  // Sleeper, after it has seen the wake: ready for the next one.
  void Reset() { word_.store(kAwake, std::memory_order_relaxed); }
  bool IsWoken() const { return word_.load(std::memory_order_acquire) == kWoken; }

  // Any thread, once per sleep. What the waker wrote before it is visible to the sleeper
  // once it sees the wake.
  void Wake();

 private:
  static constexpr uint32_t kAwake = 0;   // the sleeper runs
  static constexpr uint32_t kAsleep = 1;  // the sleeper sleeps on the word, or is about to
  static constexpr uint32_t kWoken = 2;
  std::atomic<uint32_t> word_{kAwake};
};

}  // namespace quillet
