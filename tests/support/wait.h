#pragma once
// Bounded waits for states that offer no event or condition to wait on (a thread count, an
// entry under /proc, a line another process writes). The bound is reached only when something
// is broken: it is generous, because the sanitizer builds run on a shared machine, and a test
// asserts on the result rather than on how long it took. The benchmarks wait with the same
// helper, with bounds and pauses of their own (the pause is how finely they time a change).

#include <chrono>
#include <functional>

namespace quillet::testing {

inline constexpr std::chrono::milliseconds kWaitBound = std::chrono::seconds(120);
inline constexpr std::chrono::microseconds kWaitPause = std::chrono::milliseconds(2);

// Re-checks `ready`, pausing `pause` between checks, until it holds or `bound` has passed;
// true when it holds.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds bound = kWaitBound,
               std::chrono::microseconds pause = kWaitPause);

}  // namespace quillet::testing
