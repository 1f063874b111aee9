#include "log/queued_write_file.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/check.h"
#include "common/module_identity.h"
#include "common/thread_name.h"
#include "log/queued_write_file_core.h"

namespace quillet::log {

namespace {

constexpr char kWriterAbandoned[] = "The log writer did not end in time and was abandoned";
constexpr char kArchiverAbandoned[] = "The log archiver did not end in time and was abandoned";
constexpr char kDroppedText[] =
    "%llu log writes (%llu bytes) were dropped while the log file could not be written";
constexpr char kLineEnd[] = "\r\n";
constexpr int32_t kLineEndSize = 2;
constexpr std::string_view kLineEndView(kLineEnd, kLineEndSize);
const EntryPieces kLineEndEntry{&kLineEndView, 1, kLineEndSize};
// A producer's wait for one fresh pass of a failing writer before it drops an entry.
constexpr int32_t kFreshPassWaitMs = 1000;

void DefaultShowError(const std::string& caption, const std::string& text) {
  std::string message = caption + ": " + text + "\n";
  // Best effort: stderr is the only place left to say it.
  if (::write(STDERR_FILENO, message.data(), message.size()) < 0) {
  }
}

std::string DefaultDropNote(uint64_t writes, uint64_t bytes) {
  char text[200];
  std::snprintf(text, sizeof text, kDroppedText, static_cast<unsigned long long>(writes),
                static_cast<unsigned long long>(bytes));
  return std::string(text) + kLineEnd;
}

std::string DefaultErrorLine(const std::string& text) { return text + kLineEnd; }

}  // namespace

size_t ExtensionPos(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return std::string::npos;
  }
  return dot;
}

// ---- the state shared by the object and its threads ----

TQueuedWriteFile::Core::Core(std::string file_name, int32_t rotate_count, int32_t buffer_size,
                             int32_t rotate_size, TQueuedWriteOptions options,
                             TQueuedWriteFileEnv env_in)
    : BufferSize(buffer_size),
      Buffer(std::make_unique<char[]>(static_cast<size_t>(buffer_size))),
      Options(options),
      FileName(std::move(file_name)),
      RotateCount(std::clamp(rotate_count, 1, 999)),
      RotateSize(rotate_size),
      env(std::move(env_in)) {}

std::string TQueuedWriteFile::Core::MakeFileName(std::string_view suffix) const {
  size_t dot = ExtensionPos(FileName);
  std::string stem = FileName.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : FileName.substr(dot);
  return stem + "_" + std::string(suffix) + ext;
}

void EntryPieces::CopyOut(int32_t offset, char* out, int32_t n) const {
  size_t skip = static_cast<size_t>(offset);
  size_t left = static_cast<size_t>(n);
  for (size_t i = 0; i < count && left > 0; ++i) {
    const std::string_view part = parts[i];
    if (skip >= part.size()) {
      skip -= part.size();
      continue;
    }
    const size_t take = std::min(part.size() - skip, left);
    std::memcpy(out, part.data() + skip, take);
    out += take;
    left -= take;
    skip = 0;
  }
}

std::string_view EntryPieces::RestAt(int32_t offset) const {
  size_t skip = static_cast<size_t>(offset);
  for (size_t i = 0; i < count; ++i) {
    if (skip < parts[i].size()) return parts[i].substr(skip);
    skip -= parts[i].size();
  }
  return {};
}

void TQueuedWriteFile::Core::CopyInLocked(const EntryPieces& entry, int32_t from, int32_t count) {
  int32_t room = count;
  if (room >= BufferSize - WritePos) {
    const int32_t piece = BufferSize - WritePos;
    entry.CopyOut(from, Buffer.get() + WritePos, piece);
    from += piece;
    room -= piece;
    WritePos = 0;
  }
  if (room > 0) {
    entry.CopyOut(from, Buffer.get() + WritePos, room);
    WritePos += room;
    QUILLET_ASSERT(WritePos < BufferSize);
  }
  queued_total += static_cast<uint64_t>(count);
}

void TQueuedWriteFile::Core::ShowOnce(std::string text) {
  {
    AdaptiveMutexLock lock(BufferLock);
    if (error_shown || (Options & qwoDropOnError)) return;
    error_shown = true;
    if (text.empty()) text = ErrorText;
  }
  env.show_error(kErrorCaption, text);
}

void TQueuedWriteFile::Core::AwaitFreshPass() {
  if (!DataEvent) return;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kFreshPassWaitMs);
  MutexLock lock(progress_mutex);
  // An earlier wait found the writer stuck in this very pass: do not wait for it again.
  if (stuck_pass != 0 && passes_done < stuck_pass) return;
  const uint64_t after = passes_started;
  progress_waiters.fetch_add(1);
  SignalData();
  while (!(passes_done > after || finished) && progress_cv.WaitUntil(progress_mutex, deadline)) {
  }
  const bool done = passes_done > after || finished;
  progress_waiters.fetch_sub(1);
  if (!done) stuck_pass = after + 1;
}

template <typename SpaceWait>
int32_t TQueuedWriteFile::Core::Write(const EntryPieces& entry, SpaceWait wait_for_space) {
  const int32_t count = entry.size;
  // The common case takes one lock: an entry that fits the free space, with a writer thread,
  // no larger entry handed to the writer and no producer in the slow path (which must not be
  // overtaken for ever), is copied whole at once; WriterLock would add nothing to it.
  if (DataEvent) {
    bool copied = false;
    bool urgent = false;
    {
      AdaptiveMutexLock lock(BufferLock);
      if (count <= FreeLocked() && slow_writers == 0) {
        CopyInLocked(entry, 0, count);
        complete_total = queued_total;
        copied = true;
        urgent = PendingLocked() >= BufferSize / 2;
      } else if (count <= BufferSize - 1) {
        ++slow_writers;
      }
    }
    if (copied) {
      SignalQueued(urgent);
      return count;
    }
    // Larger than the ring: the writer writes it from this caller's memory. Neither WriterLock
    // nor the slow path: entries queued meanwhile go into the ring and are written after it.
    if (count > BufferSize - 1) return WriteDirect(entry, wait_for_space);
  } else {
    AdaptiveMutexLock lock(BufferLock);
    ++slow_writers;
  }
  struct SlowPathEnd {
    Core& core;
    ~SlowPathEnd() {
      AdaptiveMutexLock lock(core.BufferLock);
      --core.slow_writers;
    }
  } slow_path_end{*this};
  AdaptiveMutexLock writer_lock(WriterLock);
  // An entry that fits the ring is copied whole, so the ring holds whole entries only. A larger
  // one (only without a writer thread here) goes in pieces that always leave room for a line
  // end, which closes its head should the rest have to be dropped.
  const bool whole = count <= BufferSize - 1;
  int32_t taken = 0;
  bool tried_fresh_pass = false;
  for (;;) {
    bool full = false;
    bool drop = false;
    bool failing = false;  // the writer fails and the entry does not fit
    {
      AdaptiveMutexLock lock(BufferLock);
      const int32_t room = FreeLocked();
      const int32_t wanted = count - taken;
      int32_t n;
      if (whole) {
        n = room >= wanted ? wanted : 0;
      } else {
        n = wanted <= room ? wanted : std::max(0, room - kLineEndSize);
        // A failing writer gets a large entry whole or not at all.
        if (taken == 0 && n < wanted && WriteFailed.load()) n = 0;
      }
      if (n > 0 || wanted == 0) {
        CopyInLocked(entry, taken, n);
        taken += n;
        if (taken == count) complete_total = queued_total;
      } else if (WriteFailed.load() && tried_fresh_pass) {
        drop = true;
        ++dropped_writes;
        ++dropped_since_start;
        dropped_bytes += static_cast<uint64_t>(wanted);
        if (taken > 0) {
          // The head of a large entry is queued already: close it with a line end so that
          // the next entry starts a line of its own. Room for it was kept free.
          QUILLET_ASSERT(room >= kLineEndSize);
          CopyInLocked(kLineEndEntry, 0, kLineEndSize);
          complete_total = queued_total;
        }
      } else if (WriteFailed.load()) {
        failing = true;
      } else {
        full = true;
        if (SpaceEvent) SpaceEvent->Reset();
      }
    }
    if (drop) {
      ShowOnce({});
      taken = count;
      break;
    }
    if (Options & qwoSynchronous) Flush();
    if (taken >= count) break;
    if (full) {
      // Wake the writer even when this call has queued nothing yet: a pass that ended early
      // (short write) leaves bytes that nobody else would ask to be written.
      SignalData();
      wait_for_space();
    } else if (failing) {
      // The writer fails and the entry does not fit: one fresh pass may find the disk back.
      tried_fresh_pass = true;
      AwaitFreshPass();
    }
  }
  SignalData();
  return taken;
}

template <typename SpaceWait>
int32_t TQueuedWriteFile::Core::WriteDirect(const EntryPieces& entry, SpaceWait wait_for_space) {
  // One hand-off instead of one per ring's worth: the writer writes the ring's entries queued
  // before this one, then this one in as few writes as it has pieces, then those queued after.
  // It changes files only before or after it. One such entry at a time.
  const int32_t count = entry.size;
  bool published = false;
  bool tried_fresh_pass = false;
  for (;;) {
    enum class Next { kWait, kFreshPass, kDone, kDropped } next;
    {
      AdaptiveMutexLock lock(BufferLock);
      if (published && direct != &entry) {
        next = Next::kDone;  // whole: the writer took it off
      } else if (WriteFailed.load() && !direct_busy) {
        if (!tried_fresh_pass) {
          next = Next::kFreshPass;
        } else {
          // The disk still fails after a fresh pass: drop what is not written, whole when
          // nothing is. A head in the file is closed with a line end, which the writer writes
          // in its place, before any entry queued after it.
          const int32_t done = published ? direct_done : 0;
          if (published) {
            direct = done > 0 ? &kLineEndEntry : nullptr;
            direct_done = 0;
          }
          ++dropped_writes;
          dropped_bytes += static_cast<uint64_t>(count - done);
          next = Next::kDropped;
        }
      } else {
        if (!published && direct == nullptr) {
          direct = &entry;
          direct_done = 0;
          ring_before_direct = PendingLocked();
          published = true;
        }
        SpaceEvent->Reset();
        next = Next::kWait;
      }
    }
    switch (next) {
      case Next::kDone:
        return count;
      case Next::kDropped:
        ShowOnce({});
        SignalData();
        SignalSpace();  // another large entry may wait for this one's place
        return count;
      case Next::kFreshPass:
        tried_fresh_pass = true;
        AwaitFreshPass();
        break;
      case Next::kWait:
        SignalData();
        wait_for_space();
        break;
    }
  }
}

void TQueuedWriteFile::Core::NotifyProgress() {
  if (progress_waiters.load() > 0) {
    MutexLock lock(progress_mutex);
    progress_cv.NotifyAll();
  }
}

void TQueuedWriteFile::Core::WriterStep(bool retry) {
  uint64_t pass_id;
  {
    MutexLock lock(progress_mutex);
    pass_id = ++passes_started;
  }
  bool failed = false;
  std::string error;
  try {
    Flush();
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
  } catch (...) {
    failed = true;
    error = "Unknown error";
  }
  if (failed) {
    {
      AdaptiveMutexLock lock(BufferLock);
      ErrorText = error;
      WriteFailed.store(true);
      // Producers waiting for space re-check: with the writer failing they must not wait.
      SignalSpace();
    }
    // Loud at once: the first failed pass of an episode is shown, not only a full buffer.
    ShowOnce(error);
  }
  uint64_t written;
  {
    AdaptiveMutexLock lock(BufferLock);
    written = written_total;
  }
  {
    MutexLock lock(progress_mutex);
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
    // Gather: the entries of the next moment join this pass, so that a busy service opens and
    // closes its file a few hundred times a second instead of once per request. A ring half
    // full, a producer waiting for space, Drain, the stop and the writer's own call for
    // another pass end the gathering at once.
    if (!terminated.load()) UrgentEvent->WaitFor(kGatherMs);
    WriterStep(true);
  }
  // Write out what is queued; a pass that rotated leaves the rest for one more.
  for (;;) {
    uint64_t before;
    {
      AdaptiveMutexLock lock(BufferLock);
      before = written_total;
    }
    WriterStep(false);
    AdaptiveMutexLock lock(BufferLock);
    if (WriteFailed.load() || written_total == before) break;
    if (PendingLocked() == 0 && !DirectPendingLocked()) break;
  }
  CloseFile();
  {
    MutexLock lock(progress_mutex);
    finished = true;
  }
  progress_cv.NotifyAll();
}

void TQueuedWriteFile::Core::ReportArchiveFailure(const std::string& text) {
  env.show_error(kErrorCaption, text);
  if (terminated.load()) return;  // the writer is stopping: nothing would write the line
  const std::string line = env.error_line(text);
  const std::string_view piece(line.data(), std::min<size_t>(line.size(), INT32_MAX));
  Write(EntryPieces{&piece, 1, static_cast<int32_t>(piece.size())}, [this] {
    if (SpaceEvent) SpaceEvent->Wait();
  });
}

// ---- TQueuedWriteFile ----

TQueuedWriteFile::TQueuedWriteFile(const std::string& file_name, int32_t rotate_count,
                                   int32_t buffer_size, int32_t rotate_size,
                                   TQueuedWriteOptions options, TQueuedWriteFileEnv env) {
  QUILLET_CHECK(buffer_size >= 4, "buffer size below 4 bytes");
  std::filesystem::path path = std::filesystem::absolute(file_name).lexically_normal();
  // A folder that cannot be made is no failure here: the writer's opens fail and count.
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);

  if (!env.clock) env.clock = SystemLocalTime;
  if (!env.files) env.files = std::make_shared<LogFileSystem>();
  if (env.exe_path.empty()) env.exe_path = ModuleFileName();
  if (!env.show_error) env.show_error = DefaultShowError;
  if (!env.drop_note) env.drop_note = DefaultDropNote;
  if (!env.error_line) env.error_line = DefaultErrorLine;
  if (!env.archive) env.archive = ArchiveStep;

  core_ = std::make_shared<Core>(path.string(), rotate_count, buffer_size, rotate_size, options,
                                 std::move(env));
  // The archiver reaches the core only while it lives: an abandoned writer may keep it alive,
  // an abandoned archiver never does.
  std::weak_ptr<Core> weak = core_;
  core_->archiver =
      std::make_unique<TArchiver>(core_->env.archive, [weak](const std::string& text) {
        if (auto core = weak.lock()) core->ReportArchiveFailure(text);
      });
  if (!(options & qwoSynchronous)) {
    core_->DataEvent = std::make_unique<AutoResetEvent>();
    core_->UrgentEvent = std::make_unique<AutoResetEvent>();
    core_->SpaceEvent = std::make_unique<ManualResetEvent>(true);
    // The thread holds its own reference: an abandoned writer never touches freed state.
    writer_ = std::thread([core = core_] {
      NameThisThread("quillet-log");
      core->Execute();
    });
  }
}

TQueuedWriteFile::~TQueuedWriteFile() {
  Core& c = *core_;
  // The archiver first: it may still queue a line, which the writer then writes out. A step
  // under way ends after the file it is packing.
  if (!c.archiver->Stop(c.env.stop_timeout_ms)) c.env.show_error(kErrorCaption, kArchiverAbandoned);
  if (!(c.Options & qwoSynchronous)) {
    c.terminated.store(true);
    c.SignalData();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(c.env.stop_timeout_ms);
    bool ended;
    {
      MutexLock lock(c.progress_mutex);
      c.progress_waiters.fetch_add(1);
      while (!c.finished && c.progress_cv.WaitUntil(c.progress_mutex, deadline)) {
      }
      ended = c.finished;
      c.progress_waiters.fetch_sub(1);
    }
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
  const std::string_view piece(static_cast<const char*>(bytes),
                               static_cast<size_t>(std::max(count, 0)));
  return core_->Write(EntryPieces{&piece, 1, static_cast<int32_t>(piece.size())},
                      [this] { WaitForSpace(); });
}

int32_t TQueuedWriteFile::Write(std::span<const std::string_view> pieces) {
  size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  QUILLET_CHECK(total <= INT32_MAX, "entry of more than INT32_MAX bytes");
  return core_->Write(EntryPieces{pieces.data(), pieces.size(), static_cast<int32_t>(total)},
                      [this] { WaitForSpace(); });
}

void TQueuedWriteFile::WaitForSpace() {
  QUILLET_ASSERT(core_->SpaceEvent != nullptr);
  core_->SpaceEvent->Wait();
}

void TQueuedWriteFile::SetHeader(std::string text) {
  Core& c = *core_;
  MutexLock lock(c.HeaderLock);
  c.Header = std::move(text);
}

bool TQueuedWriteFile::Drain(int32_t timeout_ms) {
  Core& c = *core_;
  uint64_t target;
  {
    AdaptiveMutexLock lock(c.BufferLock);
    target = c.queued_total;
    if (c.Options & qwoSynchronous) return c.written_total >= target;
  }

  // Done when a pass that ended after the bytes were written is over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  MutexLock lock(c.progress_mutex);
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
    while (c.passes_done == seen && !c.finished &&
           c.progress_cv.WaitUntil(c.progress_mutex, deadline)) {
    }
    if (c.passes_done == seen && !c.finished) break;  // timed out
  }
  c.progress_waiters.fetch_sub(1);
  return result;
}

bool TQueuedWriteFile::WaitForArchiveStepsForTesting(int32_t timeout_ms) {
  return core_->archiver->WaitIdleForTesting(timeout_ms);
}

int32_t TQueuedWriteFile::FreeSpaceForTesting() const {
  AdaptiveMutexLock lock(core_->BufferLock);
  return core_->FreeLocked();
}

int32_t TQueuedWriteFile::PendingCountForTesting() const {
  AdaptiveMutexLock lock(core_->BufferLock);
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
  AdaptiveMutexLock lock(core_->BufferLock);
  return core_->ErrorText;
}

std::string TQueuedWriteFile::ArchiveErrorTextForTesting() const {
  return core_->archiver->ErrorTextForTesting();
}

uint64_t TQueuedWriteFile::DroppedWrites() const {
  AdaptiveMutexLock lock(core_->BufferLock);
  return core_->dropped_since_start;
}

}  // namespace quillet::log
