/*
 * Parker's sleep and wake run on one futex word that moves between awake, asleep and woken. The
 * sleeper marks itself asleep before waiting in the kernel. The waker swaps in woken and makes the
 * wake system call only when it found the sleeper marked asleep.
 */
#include "common/parker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace quillet {

namespace {

void Futex(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout) {
  // std::atomic<uint32_t> is the four bytes of its value: the kernel sees the same word.
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  static_assert(std::atomic<uint32_t>::is_always_lock_free);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG, value, timeout,
          nullptr, 0);
}

}  // namespace

bool Parker::SleepUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    uint32_t state = word_.load(std::memory_order_acquire);
    if (state == kWoken) return true;
    if (state == kAwake &&
        !word_.compare_exchange_strong(state, kAsleep, std::memory_order_acq_rel)) {
      continue;  // woken meanwhile
    }
    if (!deadline) {
      // The kernel sleeps only while the word still holds kAsleep, so a Wake that lands after the
      // exchange makes this return at once, and the loop reads the word again.
      Futex(word_, FUTEX_WAIT, kAsleep, nullptr);
      continue;
    }
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      // Back to awake unless a wake came in between, which then counts.
      state = kAsleep;
      return !word_.compare_exchange_strong(state, kAwake, std::memory_order_acq_rel);
    }
    // The time left is taken again from the deadline on each round, so an early wake-up does not
    // push the deadline back; 1.25 s left gives {1, 250000000}.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{
        static_cast<time_t>(seconds.count()),
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    Futex(word_, FUTEX_WAIT, kAsleep, &timeout);
  }
}

void Parker::Wake() {
  // When the sleeper was still awake, it sees kWoken on its next load, so no system call is
  // needed.
  if (word_.exchange(kWoken, std::memory_order_acq_rel) == kAsleep) {
    Futex(word_, FUTEX_WAKE, 1, nullptr);
  }
}

}  // namespace quillet
