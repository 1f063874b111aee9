/*
 * Polls a predicate against a steady-clock deadline, sleeping between checks.
 */
#include "tests/support/wait.h"

#include <thread>

namespace quillet::testing {

bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds bound,
               std::chrono::microseconds pause) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    // Checks once more after the deadline, so a state reached during the last pause still counts.
    if (std::chrono::steady_clock::now() >= end) return ready();
    std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace quillet::testing
