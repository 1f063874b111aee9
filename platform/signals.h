#pragma once
// Ending the process from outside: SIGTERM and SIGINT set an event, nothing else; SIGHUP is
// ignored (the service has no terminal of its own).

#include "platform/event.h"

namespace quillet::platform {

// Ignores SIGHUP for the process, blocks SIGTERM and SIGINT in the calling thread and starts a
// thread that sets `stop` when one arrives. Only threads that block them too leave the signals
// to that thread: a program that starts threads before calling this blocks SIGTERM and SIGINT
// itself first (as main does), so that every thread inherits the mask. `stop` must outlive the
// process's use of it (the thread is detached). Throws std::system_error when the signals
// cannot be set up.
void SetStopEventOnSignals(Event& stop);

}  // namespace quillet::platform
