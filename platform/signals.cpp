#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/thread_name.h"

namespace quillet::platform {

void SetStopEventOnSignals(Event& stop) {
  sigset_t stop_signals;
  if (sigemptyset(&stop_signals) != 0 || sigaddset(&stop_signals, SIGTERM) != 0 ||
      sigaddset(&stop_signals, SIGINT) != 0) {
    throw std::system_error(errno, std::generic_category(), "sigaddset");
  }
  // The service has no terminal of its own: the close of the one that started it (SIGHUP)
  // must not end it with its queue unwritten.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (sigemptyset(&ignore.sa_mask) != 0 || sigaction(SIGHUP, &ignore, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "sigaction");
  }
  const int rc = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
  // The thread inherits the blocked mask, which sigwait requires. It keeps running, so a
  // second signal only sets the event again.
  std::thread([&stop, stop_signals] {
    NameThisThread("quillet-signal");
    for (;;) {
      int signal_number = 0;
      // sigwait fails only for an invalid set; never spin on it.
      if (sigwait(&stop_signals, &signal_number) != 0) return;
      stop.Set();
    }
  }).detach();
}

}  // namespace quillet::platform
