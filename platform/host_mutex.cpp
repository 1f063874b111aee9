#include "platform/host_mutex.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "common/thread_name.h"
#include "common/unique_fd.h"
#include "platform/waitable.h"

namespace quillet::platform {

namespace {

// The shared-memory object's contents. Hosts that create the object themselves must write
// exactly this: the mutex is initialised (process-shared, robust) before `initialised` is
// set to 1, and nothing is trusted before that. Whoever initialises the object holds an
// exclusive flock on it meanwhile; an object found with `initialised` 0 by someone who holds
// that lock has lost its creator, and the lock holder initialises it in its place.
struct SharedLayout {
  uint32_t magic;        // kLayoutMagic
  uint32_t version;      // kLayoutVersion
  uint32_t initialised;  // 0 while the creator sets up the mutex, then 1 (release store)
  uint32_t mutex_size;   // sizeof(pthread_mutex_t) of the creator
  pthread_mutex_t mutex;
};

constexpr uint32_t kLayoutMagic = 0x4D484C51;  // "QLHM" in memory order
constexpr uint32_t kLayoutVersion = 1;
constexpr off_t kObjectSize = 64;
static_assert(offsetof(SharedLayout, mutex) == 16);
static_assert(sizeof(SharedLayout) <= kObjectSize);

// How long an opener waits for the object's lock while another process initialises it.
constexpr auto kInitialisationWait = std::chrono::seconds(2);
constexpr auto kInitialisationRetry = std::chrono::milliseconds(1);

[[noreturn]] void Fail() { throw std::runtime_error(kFailedToCreateMutex); }

void ValidateName(const std::string& name) {
  if (name.empty() || name.size() > NAME_MAX || name.find('/') != std::string::npos ||
      name == "." || name == "..") {
    Fail();
  }
  // Control bytes (a line break, NUL) make names that nobody can type or log safely.
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) Fail();
  }
}

uint32_t LoadAcquire(uint32_t& field) {
  return std::atomic_ref<uint32_t>(field).load(std::memory_order_acquire);
}

// Creator's side: the object is new and sized; nobody trusts it until `initialised` is set.
void InitialiseLayout(SharedLayout* layout) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) Fail();
  const bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                  pthread_mutex_init(&layout->mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (!ok) Fail();
  layout->magic = kLayoutMagic;
  layout->version = kLayoutVersion;
  layout->mutex_size = sizeof(pthread_mutex_t);
  std::atomic_ref<uint32_t>(layout->initialised).store(1, std::memory_order_release);
}

class Mapping {
 public:
  Mapping() = default;
  explicit Mapping(int fd) {
    void* p = mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) address_ = p;
  }
  ~Mapping() {
    if (address_ != nullptr) munmap(address_, kObjectSize);
  }
  Mapping(Mapping&& other) noexcept : address_(std::exchange(other.address_, nullptr)) {}
  Mapping& operator=(Mapping&& other) noexcept {
    std::swap(address_, other.address_);
    return *this;
  }
  bool valid() const { return address_ != nullptr; }
  SharedLayout* layout() const { return static_cast<SharedLayout*>(address_); }

 private:
  void* address_ = nullptr;
};

enum class Probe { kReady, kNotYet, kForeign };

// Opener's side: is the existing object ours and ready?
Probe ProbeExisting(int fd, Mapping* mapping) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Probe::kForeign;
  if (st.st_size == 0) return Probe::kNotYet;  // not sized yet
  if (st.st_size != kObjectSize) return Probe::kForeign;
  Mapping m(fd);
  if (!m.valid()) return Probe::kForeign;
  SharedLayout* layout = m.layout();
  if (LoadAcquire(layout->initialised) == 0) {
    // A creator writes the magic only after the mutex; an object that has some other magic
    // already is somebody else's.
    return layout->magic == 0 || layout->magic == kLayoutMagic ? Probe::kNotYet : Probe::kForeign;
  }
  if (layout->initialised != 1 || layout->magic != kLayoutMagic ||
      layout->version != kLayoutVersion || layout->mutex_size != sizeof(pthread_mutex_t)) {
    return Probe::kForeign;
  }
  *mapping = std::move(m);
  return Probe::kReady;
}

// Takes the object's exclusive flock, waiting at most until `deadline` (the holder is
// initialising it, which takes microseconds). Released when `fd` is closed.
bool LockObject(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kInitialisationRetry);
  }
}

// Under the object's lock: sizes and initialises an object that nobody has set up (this
// process created it, or its creator ended before `initialised` was set), then checks it.
Mapping SetUpLocked(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) Fail();
  if (st.st_size == 0 && ftruncate(fd, kObjectSize) != 0) Fail();
  if (st.st_size != 0 && st.st_size != kObjectSize) Fail();
  Mapping mapping(fd);
  if (!mapping.valid()) Fail();
  SharedLayout* layout = mapping.layout();
  if (LoadAcquire(layout->initialised) == 0) {
    // A creator writes the magic only after the mutex: an object with another magic is
    // somebody else's, whatever its state.
    if (layout->magic != 0 && layout->magic != kLayoutMagic) Fail();
    InitialiseLayout(layout);
  }
  Mapping ready;
  if (ProbeExisting(fd, &ready) != Probe::kReady) Fail();
  return ready;
}

Mapping OpenOrCreate(const std::string& name) {
  ValidateName(name);
  const std::string path = "/" + name;
  const auto deadline = std::chrono::steady_clock::now() + kInitialisationWait;
  for (;;) {
    UniqueFd fd(shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno != EEXIST) Fail();
      UniqueFd existing(shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0));
      if (existing.get() < 0) {
        if (errno == ENOENT) continue;  // removed between the two opens: create it again
        Fail();
      }
      Mapping mapping;
      switch (ProbeExisting(existing.get(), &mapping)) {
        case Probe::kReady:
          return mapping;  // set up long ago: no lock needed
        case Probe::kForeign:
          Fail();
        case Probe::kNotYet:
          break;
      }
      // Being set up right now, or abandoned half way: the lock tells which.
      if (!LockObject(existing.get(), deadline)) Fail();
      return SetUpLocked(existing.get());
    }
    // Created here. Another process may have taken the lock between the creation and now,
    // found the object empty and set it up: SetUpLocked then finds it ready.
    if (!LockObject(fd.get(), deadline)) Fail();
    return SetUpLocked(fd.get());
  }
}

// Takes ownership on a thread of its own, so that a wait can list the mutex beside events.
// The acquirer thread owns the pthread mutex (robust mutexes belong to a thread) and keeps
// it until the HostMutex is destroyed. Shared with that thread through shared_ptr: when the
// HostMutex is destroyed while the thread is still blocked in pthread_mutex_lock, the thread
// is left detached; if it ever obtains the mutex it releases it at once and ends.
class MutexWaitable final : public Waitable, public std::enable_shared_from_this<MutexWaitable> {
 public:
  explicit MutexWaitable(Mapping mapping) : mapping_(std::move(mapping)) {}

  pthread_mutex_t* mutex() const { return &mapping_.layout()->mutex; }

  void PrepareWait() override EXCLUDES(DispatchMutex()) {
    MutexLock lock(DispatchMutex());
    if (!acquirer_started_) {
      acquirer_started_ = true;
      StartAcquirerLocked();
    }
    // The first attempt does not block, so a free mutex is owned before the wait looks.
    while (!first_attempt_done_) state_changed_.Wait(DispatchMutex());
  }

  bool IsSignalledLocked() const override REQUIRES(DispatchMutex()) {
    return state_ != State::kNotOwned;
  }

  int32_t ConsumeLocked(int32_t index) override REQUIRES(DispatchMutex()) {
    if (state_ == State::kFailed) return kWaitFailed;
    if (abandoned_unreported_) {
      abandoned_unreported_ = false;
      return kWaitAbandoned + index;
    }
    return index;
  }

  void Close() EXCLUDES(DispatchMutex()) {
    MutexLock lock(DispatchMutex());
    closing_ = true;
    state_changed_.NotifyAll();
    if (!acquirer_.joinable()) return;
    if (acquirer_blocked_) {
      acquirer_.detach();
    } else {
      std::thread acquirer = std::move(acquirer_);
      lock.Unlock();  // the acquirer takes the dispatch lock on its way out
      acquirer.join();
    }
  }

 private:
  enum class State { kNotOwned, kOwned, kFailed };

  void StartAcquirerLocked() REQUIRES(DispatchMutex()) {
    // The acquirer takes no signals: SIGTERM and SIGINT belong to the stop-signal thread.
    sigset_t all, previous;
    sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, &previous) != 0) {
      FailLocked();
      return;
    }
    try {
      acquirer_ = std::thread([self = shared_from_this()] {
        NameThisThread("quillet-mutex");
        self->Acquire();
      });
    } catch (const std::system_error&) {
      FailLocked();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void FailLocked() REQUIRES(DispatchMutex()) {
    state_ = State::kFailed;
    first_attempt_done_ = true;
  }

  void Acquire() EXCLUDES(DispatchMutex()) {
    int rc = pthread_mutex_trylock(mutex());
    if (rc == EBUSY) {
      {
        MutexLock lock(DispatchMutex());
        first_attempt_done_ = true;
        state_changed_.NotifyAll();
        if (closing_) return;
        acquirer_blocked_ = true;
      }
      rc = pthread_mutex_lock(mutex());
    }
    const bool abandoned = rc == EOWNERDEAD;
    bool owned = rc == 0 || abandoned;
    // The previous owner died holding it; whatever it protected is the host's business,
    // the mutex itself is usable again.
    if (abandoned && pthread_mutex_consistent(mutex()) != 0) {
      ReleaseOwned();
      owned = false;
    }

    {
      DispatchLock lock;  // the satisfied waits wake once it is released
      acquirer_blocked_ = false;
      first_attempt_done_ = true;
      state_changed_.NotifyAll();
      if (closing_) {
        if (owned) ReleaseOwned();
        return;
      }
      state_ = owned ? State::kOwned : State::kFailed;
      abandoned_unreported_ = owned && abandoned;
      DispatchLocked();
      if (!owned) return;
    }
    MutexLock lock(DispatchMutex());
    while (!closing_) state_changed_.Wait(DispatchMutex());
    ReleaseOwned();
  }

  // On the acquirer thread, which owns the mutex. Nothing is left to report a failure to:
  // the process gives the mutex up on its way out either way (the system marks it abandoned
  // when the owning thread ends).
  void ReleaseOwned() { static_cast<void>(pthread_mutex_unlock(mutex())); }

  const Mapping mapping_;
  std::thread acquirer_ GUARDED_BY(DispatchMutex());
  CondVar state_changed_;  // with DispatchMutex()
  State state_ GUARDED_BY(DispatchMutex()) = State::kNotOwned;
  bool abandoned_unreported_ GUARDED_BY(DispatchMutex()) = false;
  bool acquirer_started_ GUARDED_BY(DispatchMutex()) = false;
  bool first_attempt_done_ GUARDED_BY(DispatchMutex()) = false;
  bool acquirer_blocked_ GUARDED_BY(DispatchMutex()) = false;
  bool closing_ GUARDED_BY(DispatchMutex()) = false;
};

}  // namespace

class HostMutex::Impl {
 public:
  explicit Impl(const std::string& name)
      : waitable_(std::make_shared<MutexWaitable>(OpenOrCreate(name))) {}
  ~Impl() { waitable_->Close(); }

  std::shared_ptr<MutexWaitable> waitable_;
};

HostMutex::HostMutex(const std::string& name) : impl_(std::make_unique<Impl>(name)) {}

HostMutex::~HostMutex() = default;

Waitable& HostMutex::waitable() { return *impl_->waitable_; }

bool HostMutex::Lock(bool* abandoned) {
  pthread_mutex_t* mutex = impl_->waitable_->mutex();
  int rc = pthread_mutex_lock(mutex);
  const bool was_abandoned = rc == EOWNERDEAD;
  if (abandoned != nullptr) *abandoned = was_abandoned;
  if (was_abandoned) {
    rc = pthread_mutex_consistent(mutex);
    if (rc != 0) static_cast<void>(pthread_mutex_unlock(mutex));
  }
  return rc == 0;
}

void HostMutex::Unlock() {
  const int rc = pthread_mutex_unlock(impl_->waitable_->mutex());
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_mutex_unlock");
}

}  // namespace quillet::platform
