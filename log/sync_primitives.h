#pragma once
// Lean synchronisation for the log's hot path: an adaptive mutex (spins briefly before it
// sleeps), and auto- and manual-reset events whose Set() costs one atomic load while the event
// is already set and takes a lock only when a thread waits. The sections they guard last tens
// of nanoseconds, far less than a futex sleep and wake-up. Any thread may use them. Fields an
// AdaptiveMutex guards say GUARDED_BY(it) and are taken with AdaptiveMutexLock, so that clang
// checks the locking (common/thread_annotations.h).

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "common/thread_annotations.h"

namespace quillet::log {

class CAPABILITY("mutex") AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) std::abort();
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP) != 0) std::abort();
    if (pthread_mutex_init(&mutex_, &attr) != 0) std::abort();
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock() ACQUIRE() {
    if (pthread_mutex_lock(&mutex_) != 0) std::abort();
  }
  void unlock() RELEASE() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// Holds an AdaptiveMutex from construction to destruction.
class SCOPED_CAPABILITY AdaptiveMutexLock {
 public:
  explicit AdaptiveMutexLock(AdaptiveMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~AdaptiveMutexLock() RELEASE() { mutex_.unlock(); }
  AdaptiveMutexLock(const AdaptiveMutexLock&) = delete;
  AdaptiveMutexLock& operator=(const AdaptiveMutexLock&) = delete;

 private:
  AdaptiveMutex& mutex_;
};

// Before blocking, a waiter briefly spins: the other side (writer or producer) is often a
// microsecond away. No sched_yield: on a machine with few cores a yielding waiter competes with
// the threads doing real work; after the bounded spin it sleeps on a futex. True when `ready`
// held.
template <typename Ready>
bool SpinUntil(Ready ready) {
  for (int i = 0; i < 100; ++i) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return ready();
}

// Auto-reset: one Wait consumes one Set; Sets before a Wait collapse into one.
class AutoResetEvent {
 public:
  void Set() {
    if (set_.load()) return;
    set_.store(true);
    if (waiters_.load() > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      cv_.notify_one();
    }
  }
  void Wait() {
    if (SpinUntil([this] { return set_.load() && set_.exchange(false); })) return;
    waiters_.fetch_add(1);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return set_.exchange(false); });
    }
    waiters_.fetch_sub(1);
  }
  // True when the event came (and was consumed) within `ms`.
  bool WaitFor(int32_t ms) {
    waiters_.fetch_add(1);
    bool got;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      got = cv_.wait_for(lock, std::chrono::milliseconds(ms),
                         [this] { return set_.exchange(false); });
    }
    waiters_.fetch_sub(1);
    return got;
  }

 private:
  // Invariant: a Set that finds waiters_ > 0 notifies under mutex_, and a waiter counts itself
  // before it checks set_ under mutex_, so no wake-up is lost.
  std::atomic<bool> set_{false};
  std::atomic<int> waiters_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Manual-reset: stays set until Reset; every waiter passes while it is set.
class ManualResetEvent {
 public:
  explicit ManualResetEvent(bool initially_set) : set_(initially_set) {}
  void Set() {
    if (set_.load()) return;
    set_.store(true);
    if (waiters_.load() > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      cv_.notify_all();
    }
  }
  void Reset() { set_.store(false); }
  bool IsSet() const { return set_.load(); }
  void Wait() {
    if (SpinUntil([this] { return set_.load(); })) return;
    waiters_.fetch_add(1);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return set_.load(); });
    }
    waiters_.fetch_sub(1);
  }

 private:
  std::atomic<bool> set_;
  std::atomic<int> waiters_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace quillet::log
