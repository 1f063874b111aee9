#include "log/queued_write_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/check.h"
#include "common/module_identity.h"

namespace quillet::log {

namespace {

constexpr mode_t kLogFileMode = 0640;  // log files hold transaction data
constexpr char kWriterAbandoned[] = "The log writer did not end in time and was abandoned";
constexpr char kDroppedText[] =
    "%llu log writes (%llu bytes) were dropped while the log file could not be written";

template <typename... Args>
std::string Format(const char* format, Args... args) {
  int n = std::snprintf(nullptr, 0, format, args...);
  if (n <= 0) return {};
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, args...);
  text.resize(static_cast<size_t>(n));
  return text;
}

std::string ErrnoText(int error) {
  return error == 0 ? std::string("No byte was written") : std::string(std::strerror(error));
}

// Position of the extension's dot in `path` (npos when the last component has none).
size_t ExtensionPos(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return std::string::npos;
  }
  return dot;
}

void DefaultShowError(const std::string& caption, const std::string& text) {
  std::string message = caption + ": " + text + "\n";
  // Best effort: stderr is the only place left to say it.
  if (::write(STDERR_FILENO, message.data(), message.size()) < 0) {
  }
}

std::string DefaultDropNote(uint64_t writes, uint64_t bytes) {
  return Format(kDroppedText, static_cast<unsigned long long>(writes),
                static_cast<unsigned long long>(bytes)) +
         "\r\n";
}

void DefaultArchive(const ArchiveFamily& family) {
  ArchiveOldFiles(family);
  PruneArchives(family);
}

// A mutex that spins a little before it sleeps: the producer and writer sections it guards
// last tens of nanoseconds, far less than a futex sleep and wake-up.
class AdaptiveMutex {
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
  void lock() {
    if (pthread_mutex_lock(&mutex_) != 0) std::abort();
  }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// Before blocking, a waiter briefly spins and yields: the other side (writer or producer) is
// usually microseconds away, and a futex sleep and wake-up cost more than that on both sides.
// Bounded, so an idle waiter uses no CPU.
template <typename Ready>
bool SpinUntil(Ready ready) {
  for (int i = 0; i < 200; ++i) {
    if (ready()) return true;
    __builtin_ia32_pause();
  }
  for (int i = 0; i < 20; ++i) {
    if (ready()) return true;
    sched_yield();
  }
  return ready();
}

// Auto-reset event. Set() costs one atomic load while the event is already set, and a lock and
// notify only when a thread is waiting.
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
  std::atomic<bool> set_{false};
  std::atomic<int> waiters_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Manual-reset event with the same cheap Set().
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

}  // namespace

// ---- default file operations ----

bool LogFileSystem::Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int LogFileSystem::CreateNew(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kLogFileMode);
}

int LogFileSystem::OpenExisting(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

ssize_t LogFileSystem::Write(int fd, const void* data, size_t size) {
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

int64_t LogFileSystem::Size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int LogFileSystem::Close(int fd) { return ::close(fd); }

int LogFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without RENAME_NOREPLACE: link + unlink never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  return ::unlink(from.c_str());
}

std::tm SystemLocalTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) local = std::tm{};
  return local;
}

// ---- the state shared by the object and its writer thread ----

struct TQueuedWriteFile::Core {
  Core(std::string file_name, int32_t rotate_count, int32_t buffer_size, int32_t rotate_size,
       TQueuedWriteOptions options, TQueuedWriteFileEnv env_in)
      : BufferSize(buffer_size),
        Buffer(std::make_unique<char[]>(static_cast<size_t>(buffer_size))),
        Options(options),
        FileName(std::move(file_name)),
        RotateCount(std::clamp(rotate_count, 1, 999)),
        RotateSize(rotate_size),
        env(std::move(env_in)) {}

  // Invariant: 0 <= ReadPos, WritePos < BufferSize; ReadPos == WritePos means empty.
  int32_t PendingLocked() const {
    return WritePos >= ReadPos ? WritePos - ReadPos : BufferSize + WritePos - ReadPos;
  }
  int32_t FreeLocked() const {
    return WritePos < ReadPos ? ReadPos - WritePos - 1 : BufferSize + ReadPos - WritePos - 1;
  }
  void SignalData() {
    if (DataEvent) DataEvent->Set();
  }
  void SignalSpace() {
    if (SpaceEvent) SpaceEvent->Set();
  }

  std::string MakeFileName(std::string_view suffix) const {
    size_t dot = ExtensionPos(FileName);
    std::string stem = FileName.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string() : FileName.substr(dot);
    return stem + "_" + std::string(suffix) + ext;
  }

  void Flush();
  void WriterStep(bool retry);
  void Execute();
  void NotifyProgress();
  // Stores all of `data` or throws kCannotWriteFile.
  void WriteAll(const char* data, size_t size);
  // One write of at most `size` bytes; returns the bytes stored (> 0) or throws.
  int32_t WriteSome(const char* data, int32_t size);
  bool CloseFile();
  void Archive();

  const int32_t BufferSize;
  mutable AdaptiveMutex BufferLock;  // guards ReadPos, WritePos, ErrorText and the counters
  AdaptiveMutex WriterLock;          // whole Write calls one at a time; taken before BufferLock
  std::unique_ptr<AutoResetEvent> DataEvent;     // absent with qwoSynchronous
  std::unique_ptr<ManualResetEvent> SpaceEvent;  // absent with qwoSynchronous
  const std::unique_ptr<char[]> Buffer;
  const TQueuedWriteOptions Options;
  std::atomic<bool> WriteFailed{false};  // set/cleared under BufferLock, read anywhere
  std::string ErrorText;                 // BufferLock
  int32_t ReadPos = 0;                   // BufferLock; advanced by the writer only
  int32_t WritePos = 0;                  // BufferLock; advanced by producers only
  const std::string FileName;
  std::string CurrentFileName;  // writer only
  const int32_t RotateCount;
  const int32_t RotateSize;
  std::string Header = "\xEF\xBB\xBF";  // HeaderLock
  std::mutex HeaderLock;

  TQueuedWriteFileEnv env;
  int fd = -1;            // writer only: the open file
  int64_t file_size = 0;  // writer only: size of the open file

  // BufferLock: bytes ever queued / written, for Drain.
  uint64_t queued_total = 0;
  uint64_t written_total = 0;
  // BufferLock: text dropped while the writer failed, and whether this failure was shown.
  uint64_t dropped_writes = 0;
  uint64_t dropped_bytes = 0;
  bool error_shown = false;

  std::atomic<bool> terminated{false};
  // Progress of passes, for Drain and the destructor's bounded wait.
  std::mutex progress_mutex;
  std::condition_variable progress_cv;
  std::atomic<int> progress_waiters{0};
  uint64_t passes_done = 0;          // progress_mutex
  uint64_t passes_started = 0;       // progress_mutex
  uint64_t last_failed_pass = 0;     // progress_mutex: the number of the last pass that failed
  uint64_t written_at_pass_end = 0;  // progress_mutex: written_total when the last pass ended
  bool finished = false;             // progress_mutex: the writer thread body has ended
};

bool TQueuedWriteFile::Core::CloseFile() {
  if (fd < 0) return true;
  int result = env.files->Close(fd);
  fd = -1;
  return result == 0;
}

void TQueuedWriteFile::Core::WriteAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = env.files->Write(fd, data, size);
    if (n <= 0) {
      throw std::runtime_error(
          Format(kCannotWriteFile, CurrentFileName.c_str(), ErrnoText(n < 0 ? errno : 0).c_str()));
    }
    file_size += n;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

int32_t TQueuedWriteFile::Core::WriteSome(const char* data, int32_t size) {
  // A write that stores nothing is a failure here: on Linux it comes with an error (a full
  // disk is ENOSPC), and a pass that ended quietly would leave producers waiting for space.
  ssize_t n = env.files->Write(fd, data, static_cast<size_t>(size));
  if (n <= 0) {
    throw std::runtime_error(
        Format(kCannotWriteFile, CurrentFileName.c_str(), ErrnoText(n < 0 ? errno : 0).c_str()));
  }
  file_size += n;
  return static_cast<int32_t>(n);
}

void TQueuedWriteFile::Core::Archive() {
  size_t slash = FileName.rfind('/');
  size_t dot = ExtensionPos(FileName);
  ArchiveFamily family;
  family.log_folder = FileName.substr(0, slash);
  family.name_prefix =
      FileName.substr(slash + 1, dot == std::string::npos ? std::string::npos : dot - slash - 1) +
      "_";
  family.extension = dot == std::string::npos ? std::string() : FileName.substr(dot);
  family.current_file_name = CurrentFileName;
  family.archive_folder = ArchiveFolder(FileName, env.exe_path);
  family.rotate_count = RotateCount;
  family.indexed = env.archive_indexed;
  env.archive(family);
}

void TQueuedWriteFile::Core::Flush() {
  int32_t pending;
  int32_t read_pos;
  {
    std::lock_guard<AdaptiveMutex> lock(BufferLock);
    pending = PendingLocked();
    read_pos = ReadPos;
    if (pending == 0) {
      SignalSpace();
      return;
    }
  }

  const std::tm now = env.clock();
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "%04d-%02d-%02d", now.tm_year + 1900, now.tm_mon + 1,
                now.tm_mday);
  std::string day_file = MakeFileName(suffix);
  if (strcasecmp(day_file.c_str(), CurrentFileName.c_str()) != 0) CloseFile();
  CurrentFileName = std::move(day_file);

  bool made_file = false;
  bool rotate = false;
  uint64_t note_writes = 0;
  uint64_t note_bytes = 0;
  try {
    if (fd < 0) {
      // Linux has no share modes: the file stays readable by others while it is open.
      bool exists = env.files->Exists(CurrentFileName);
      if (!exists) {
        fd = env.files->CreateNew(CurrentFileName);
        if (fd >= 0) {
          made_file = true;
          file_size = 0;
        } else if (errno != EEXIST) {
          throw std::runtime_error(
              Format(kCannotCreateFile, CurrentFileName.c_str(), std::strerror(errno)));
        }
      }
      if (fd < 0) {  // exists (or appeared since the check)
        fd = env.files->OpenExisting(CurrentFileName);
        if (fd < 0) {
          throw std::runtime_error(
              Format(kCannotOpenFile, CurrentFileName.c_str(), std::strerror(errno)));
        }
        file_size = env.files->Size(fd);
        if (file_size < 0) {
          throw std::runtime_error(
              Format(kCannotOpenFile, CurrentFileName.c_str(), std::strerror(errno)));
        }
      }
    }
    if (made_file) {
      std::lock_guard<std::mutex> lock(HeaderLock);
      if (!Header.empty()) WriteAll(Header.data(), Header.size());
    }

    // Invariant: producers never write between ReadPos and WritePos, so the pending bytes are
    // read without BufferLock; only the positions move under it.
    while (pending > 0 && !rotate) {
      if (pending > BufferSize - read_pos) {
        const int32_t piece = BufferSize - read_pos;
        const int32_t written = WriteSome(Buffer.get() + read_pos, piece);
        std::lock_guard<AdaptiveMutex> lock(BufferLock);
        ReadPos += written;
        written_total += static_cast<uint64_t>(written);
        SignalSpace();
        if (written < piece) {
          // A short write at the end of the array: the rest waits for a later pass.
          read_pos = -1;
        } else {
          QUILLET_ASSERT(ReadPos == BufferSize);
          ReadPos = 0;
          read_pos = 0;
          pending = PendingLocked();
        }
      }
      if (read_pos < 0) {
        if (!(Options & qwoKeepOpen)) CloseFile();
        return;
      }
      if (pending > 0) {
        const int32_t written = WriteSome(Buffer.get() + read_pos, pending);
        std::lock_guard<AdaptiveMutex> lock(BufferLock);
        ReadPos += written;
        written_total += static_cast<uint64_t>(written);
        if (ReadPos >= BufferSize) {
          QUILLET_ASSERT(ReadPos == BufferSize);
          ReadPos = 0;
        }
        read_pos = ReadPos;
        SignalSpace();
        pending = PendingLocked();
      }
      rotate = RotateSize > 0 && file_size > RotateSize;
    }

    {
      std::lock_guard<AdaptiveMutex> lock(BufferLock);
      note_writes = dropped_writes;
      note_bytes = dropped_bytes;
      dropped_writes = 0;
      dropped_bytes = 0;
    }
    if (note_writes > 0) {
      std::string note = env.drop_note(note_writes, note_bytes);
      WriteAll(note.data(), note.size());
      note_writes = 0;
    }
    if (!(Options & qwoKeepOpen) || rotate) {
      if (!CloseFile()) {
        throw std::runtime_error(
            Format(kCannotWriteFile, CurrentFileName.c_str(), std::strerror(errno)));
      }
    }
  } catch (...) {
    CloseFile();
    if (note_writes > 0) {  // the note did not make it: keep the count for the next pass
      std::lock_guard<AdaptiveMutex> lock(BufferLock);
      dropped_writes += note_writes;
      dropped_bytes += note_bytes;
    }
    throw;
  }

  {
    std::lock_guard<AdaptiveMutex> lock(BufferLock);
    WriteFailed.store(false);
    error_shown = false;
  }

  if (rotate) {
    const std::tm at = env.clock();
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d%02d%02d", at.tm_year + 1900,
                  at.tm_mon + 1, at.tm_mday, at.tm_hour, at.tm_min, at.tm_sec);
    // A failed rename is not reported: the file keeps its name and the next pass that finds
    // it too big tries again.
    if (env.files->RenameNoReplace(CurrentFileName, MakeFileName(stamp)) == 0) made_file = true;
  }
  if (made_file) Archive();
  if (rotate) {
    // What is still pending belongs in the next file: start that pass at once.
    std::lock_guard<AdaptiveMutex> lock(BufferLock);
    if (PendingLocked() > 0) SignalData();
  }
}

void TQueuedWriteFile::Core::NotifyProgress() {
  if (progress_waiters.load() > 0) {
    std::lock_guard<std::mutex> lock(progress_mutex);
    progress_cv.notify_all();
  }
}

void TQueuedWriteFile::Core::WriterStep(bool retry) {
  uint64_t pass_id;
  {
    std::lock_guard<std::mutex> lock(progress_mutex);
    pass_id = ++passes_started;
  }
  bool failed = false;
  try {
    Flush();
  } catch (const std::exception& e) {
    failed = true;
    std::lock_guard<AdaptiveMutex> lock(BufferLock);
    ErrorText = e.what();
    WriteFailed.store(true);
    // Producers waiting for space re-check: with the writer failing they must not wait.
    SignalSpace();
  } catch (...) {
    failed = true;
    std::lock_guard<AdaptiveMutex> lock(BufferLock);
    ErrorText = "Unknown error";
    WriteFailed.store(true);
    SignalSpace();
  }
  uint64_t written;
  {
    std::lock_guard<AdaptiveMutex> lock(BufferLock);
    written = written_total;
  }
  {
    std::lock_guard<std::mutex> lock(progress_mutex);
    ++passes_done;
    if (failed) last_failed_pass = pass_id;
    written_at_pass_end = written;
  }
  NotifyProgress();
  if (failed && retry && DataEvent) {
    if (DataEvent->WaitFor(kWriterRetryWaitMs)) DataEvent->Set();
  }
}

void TQueuedWriteFile::Core::Execute() {
  while (!terminated.load()) {
    DataEvent->Wait();
    WriterStep(true);
  }
  // Write out what is queued; a pass that rotated leaves the rest for one more.
  for (;;) {
    uint64_t before;
    {
      std::lock_guard<AdaptiveMutex> lock(BufferLock);
      before = written_total;
    }
    WriterStep(false);
    std::lock_guard<AdaptiveMutex> lock(BufferLock);
    if (WriteFailed.load() || PendingLocked() == 0 || written_total == before) break;
  }
  CloseFile();
  {
    std::lock_guard<std::mutex> lock(progress_mutex);
    finished = true;
  }
  progress_cv.notify_all();
}

// ---- TQueuedWriteFile ----

TQueuedWriteFile::TQueuedWriteFile(const std::string& file_name, int32_t rotate_count,
                                   int32_t buffer_size, int32_t rotate_size,
                                   TQueuedWriteOptions options, TQueuedWriteFileEnv env) {
  QUILLET_CHECK(buffer_size >= 2, "buffer size below 2 bytes");
  std::filesystem::path path = std::filesystem::absolute(file_name).lexically_normal();
  // A folder that cannot be made is no failure here: the writer's opens fail and count.
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);

  if (!env.clock) env.clock = SystemLocalTime;
  if (!env.files) env.files = std::make_shared<LogFileSystem>();
  if (env.exe_path.empty()) env.exe_path = ModuleFileName();
  if (!env.show_error) env.show_error = DefaultShowError;
  if (!env.drop_note) env.drop_note = DefaultDropNote;
  if (!env.archive) env.archive = DefaultArchive;

  core_ = std::make_shared<Core>(path.string(), rotate_count, buffer_size, rotate_size, options,
                                 std::move(env));
  if (!(options & qwoSynchronous)) {
    core_->DataEvent = std::make_unique<AutoResetEvent>();
    core_->SpaceEvent = std::make_unique<ManualResetEvent>(true);
    // The thread holds its own reference: an abandoned writer never touches freed state.
    writer_ = std::thread([core = core_] { core->Execute(); });
  }
}

TQueuedWriteFile::~TQueuedWriteFile() {
  Core& c = *core_;
  if (!(c.Options & qwoSynchronous)) {
    c.terminated.store(true);
    c.DataEvent->Set();
    std::unique_lock<std::mutex> lock(c.progress_mutex);
    c.progress_waiters.fetch_add(1);
    bool ended = c.progress_cv.wait_for(lock, std::chrono::milliseconds(c.env.stop_timeout_ms),
                                        [&c] { return c.finished; });
    c.progress_waiters.fetch_sub(1);
    lock.unlock();
    if (ended) {
      writer_.join();
    } else {
      // Never kill a thread: the abandoned writer keeps the shared state alive, closes the
      // file and frees everything when it ends.
      writer_.detach();
      c.env.show_error(kErrorCaption, kWriterAbandoned);
    }
    return;
  }
  c.CloseFile();
}

int32_t TQueuedWriteFile::Write(const void* bytes, int32_t count) {
  Core& c = *core_;
  const char* source = static_cast<const char*>(bytes);
  if (count < 0) count = 0;
  std::lock_guard<AdaptiveMutex> writer_lock(c.WriterLock);
  int32_t taken = 0;
  for (;;) {
    bool full = false;
    bool dropped = false;
    bool show = false;
    std::string error_text;
    {
      std::lock_guard<AdaptiveMutex> lock(c.BufferLock);
      int32_t room = c.FreeLocked();
      const int32_t wanted = count - taken;
      if (c.WriteFailed.load() && room < wanted) {
        // The writer fails and the rest does not fit: drop it rather than wait for a disk
        // that may not come back. A write that has not started is dropped whole.
        dropped = true;
        ++c.dropped_writes;
        c.dropped_bytes += static_cast<uint64_t>(wanted);
        if (!c.error_shown && !(c.Options & qwoDropOnError)) {
          show = true;
          error_text = c.ErrorText;
        }
        c.error_shown = true;
      } else if (room <= 0) {
        full = true;
        if (c.SpaceEvent) c.SpaceEvent->Reset();
      } else {
        room = std::min(room, wanted);
        if (room >= c.BufferSize - c.WritePos) {
          const int32_t piece = c.BufferSize - c.WritePos;
          std::memcpy(c.Buffer.get() + c.WritePos, source + taken, static_cast<size_t>(piece));
          taken += piece;
          room -= piece;
          c.WritePos = 0;
        }
        if (room > 0) {
          std::memcpy(c.Buffer.get() + c.WritePos, source + taken, static_cast<size_t>(room));
          c.WritePos += room;
          QUILLET_ASSERT(c.WritePos < c.BufferSize);
          taken += room;
        }
        c.queued_total += static_cast<uint64_t>(wanted - (count - taken));
      }
    }
    if (dropped) {
      if (show) c.env.show_error(kErrorCaption, error_text);
      taken = count;
      break;
    }
    if (c.Options & qwoSynchronous) c.Flush();
    if (taken >= count) break;
    if (full) {
      // Wake the writer even when this call has queued nothing yet: a pass that ended early
      // (short write) leaves bytes that nobody else would ask to be written.
      c.SignalData();
      WaitForSpace();
    }
  }
  c.SignalData();
  return taken;
}

void TQueuedWriteFile::WaitForSpace() {
  QUILLET_ASSERT(core_->SpaceEvent != nullptr);
  core_->SpaceEvent->Wait();
}

void TQueuedWriteFile::SetHeader(std::string text) {
  std::lock_guard<std::mutex> lock(core_->HeaderLock);
  core_->Header = std::move(text);
}

bool TQueuedWriteFile::Drain(int32_t timeout_ms) {
  Core& c = *core_;
  uint64_t target;
  {
    std::lock_guard<AdaptiveMutex> lock(c.BufferLock);
    target = c.queued_total;
    if (c.Options & qwoSynchronous) return c.written_total >= target;
  }

  // Done when a pass that ended after the bytes were written (archive step included) is over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(c.progress_mutex);
  c.progress_waiters.fetch_add(1);
  // Only a pass that starts after the call tells a failure: one under way may fail with the
  // cause already gone.
  const uint64_t start_pass = c.passes_started;
  bool result = false;
  for (;;) {
    if (c.last_failed_pass > start_pass) break;
    if (c.written_at_pass_end >= target) {
      result = true;
      break;
    }
    if (c.finished) break;
    // Every wake asks for one more pass: a pass may end early with bytes left.
    c.SignalData();
    const uint64_t seen = c.passes_done;
    if (!c.progress_cv.wait_until(lock, deadline,
                                  [&c, seen] { return c.passes_done != seen || c.finished; })) {
      break;
    }
  }
  c.progress_waiters.fetch_sub(1);
  return result;
}

int32_t TQueuedWriteFile::FreeSpace() const {
  std::lock_guard<AdaptiveMutex> lock(core_->BufferLock);
  return core_->FreeLocked();
}

int32_t TQueuedWriteFile::PendingCount() const {
  std::lock_guard<AdaptiveMutex> lock(core_->BufferLock);
  return core_->PendingLocked();
}

void TQueuedWriteFile::SignalData() { core_->SignalData(); }
void TQueuedWriteFile::SignalSpace() { core_->SignalSpace(); }
void TQueuedWriteFile::Flush() { core_->Flush(); }
void TQueuedWriteFile::WriterStep(bool retry) { core_->WriterStep(retry); }

std::string TQueuedWriteFile::MakeFileName(std::string_view suffix) const {
  return core_->MakeFileName(suffix);
}

const std::string& TQueuedWriteFile::FileName() const { return core_->FileName; }
bool TQueuedWriteFile::WriteFailed() const { return core_->WriteFailed.load(); }

std::string TQueuedWriteFile::ErrorText() const {
  std::lock_guard<AdaptiveMutex> lock(core_->BufferLock);
  return core_->ErrorText;
}

}  // namespace quillet::log
