#pragma once
// TCP sockets on 127.0.0.1 for tests and benchmarks: a listener on a port the system chose,
// and a port that was free a moment ago (for a program that cannot report the port it bound).

#include <cstdint>

#include "common/unique_fd.h"

namespace quillet::testing {

struct LoopbackListener {
  UniqueFd fd;
  uint16_t port = 0;
};

// A socket bound to 127.0.0.1 on a port the system chose and listening with `backlog`.
// Throws std::runtime_error naming the call that failed.
LoopbackListener ListenOnLoopback(int backlog);

// A port that was free on 127.0.0.1 a moment ago (bound, read back and closed again): another
// process may take it before the caller's program binds it.
uint16_t FreeLoopbackPort();

}  // namespace quillet::testing
