#pragma once
// Ending the process from outside: SIGTERM and SIGINT set an event, nothing else; SIGHUP is
// ignored (the service has no terminal of its own).

#include "platform/event.h"

namespace quillet::platform {

// Ignores SIGHUP for the process, blocks SIGTERM and SIGINT in the calling thread (call before starting other threads so
// they inherit the mask) and starts a thread that sets `stop` when one arrives. `stop` must
// outlive the process's use of it (the thread is detached).
void SetStopEventOnSignals(Event& stop);

}  // namespace quillet::platform
