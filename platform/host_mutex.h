#pragma once
// The host's named mutex: a robust, process-shared pthread mutex in the POSIX shared-memory
// object "/" + name. Layout (documented in README.md for host integrators): a header with a
// magic number and a layout version, then the pthread mutex. Opening never takes ownership.
// Waiting is done through WaitForAny; this process keeps ownership once it has obtained it,
// until the HostMutex is destroyed (a wait that timed out still takes the mutex when it
// becomes free: the first wait that lists the mutex starts the attempt, which then goes on).

#include <memory>
#include <string>

#include "platform/event.h"

namespace quillet::platform {

inline constexpr char kFailedToCreateMutex[] = "Failed to create mutex";

class HostMutex {
 public:
  // Opens the named mutex or creates it, without taking ownership. Throws
  // std::runtime_error(kFailedToCreateMutex) when the name cannot be used for our mutex.
  explicit HostMutex(const std::string& name);
  ~HostMutex();
  HostMutex(const HostMutex&) = delete;
  HostMutex& operator=(const HostMutex&) = delete;

  Waitable& waitable();

  // Blocking ownership for tools that play the host (quillet-hold): returns true when the
  // mutex was taken, with `abandoned` telling whether a previous owner died holding it.
  // Ownership belongs to the calling thread, which alone may Unlock (std::system_error
  // otherwise). A process uses either Lock/Unlock or waits, not both.
  bool Lock(bool* abandoned = nullptr);
  void Unlock();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::platform
