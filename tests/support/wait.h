#pragma once
// Bounded waits for states that offer no event or condition to wait on (a thread count, an
// entry under /proc, a line another process writes). The bound is reached only when something
// is broken: it is generous, because the sanitizer builds run on a shared machine, and a test
// asserts on the result rather than on how long it took.

#include <chrono>
#include <functional>

namespace quillet::testing {

inline constexpr std::chrono::milliseconds kWaitBound = std::chrono::seconds(120);

// Re-checks `ready` (a short pause between checks) until it holds or `bound` has passed;
// true when it holds.
bool WaitUntil(const std::function<bool()>& ready,
               std::chrono::milliseconds bound = kWaitBound);

}  // namespace quillet::testing
