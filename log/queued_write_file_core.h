#pragma once
// The state a TQueuedWriteFile shares with its writer thread (which may outlive the object when
// it is abandoned). Private to the log module: queued_write_file.cpp holds the producer side
// and the thread, writer_pass.cpp the writer's pass.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "log/archiver.h"
#include "log/queued_write_file.h"
#include "log/sync_primitives.h"

namespace quillet::log {

// Position of the extension's dot in `path` (npos when the last component has none).
size_t ExtensionPos(const std::string& path);

// The bytes of one entry, in pieces in the caller's memory, in order.
struct EntryPieces {
  const std::string_view* parts;
  size_t count;
  int32_t size;  // the sum of the pieces' sizes
  // Copies `n` bytes from byte `offset` of the entry on to `out`.
  void CopyOut(int32_t offset, char* out, int32_t n) const;
  // The rest of the piece that holds byte `offset` (offset < size).
  std::string_view RestAt(int32_t offset) const;
};

struct TQueuedWriteFile::Core {
  Core(std::string file_name, int32_t rotate_count, int32_t buffer_size, int32_t rotate_size,
       TQueuedWriteOptions options, TQueuedWriteFileEnv env_in);

  // Invariant: 0 <= ReadPos, WritePos < BufferSize; ReadPos == WritePos means empty.
  int32_t PendingLocked() const REQUIRES(BufferLock) {
    return WritePos >= ReadPos ? WritePos - ReadPos : BufferSize + WritePos - ReadPos;
  }
  int32_t FreeLocked() const REQUIRES(BufferLock) {
    return WritePos < ReadPos ? ReadPos - WritePos - 1 : BufferSize + ReadPos - WritePos - 1;
  }
  // Wakes the writer for a pass at once.
  void SignalData() {
    if (!DataEvent) return;
    DataEvent->Set();
    UrgentEvent->Set();
  }
  // Wakes the writer for an entry queued on the fast path: the writer gathers what follows
  // for up to kGatherMs before its pass, unless `urgent` (the ring is half full).
  void SignalQueued(bool urgent) {
    DataEvent->Set();
    if (urgent) UrgentEvent->Set();
  }
  void SignalSpace() {
    if (SpaceEvent) SpaceEvent->Set();
  }
  std::string MakeFileName(std::string_view suffix) const;

  // Producer side (queued_write_file.cpp). `wait_for_space` blocks until the writer freed space.
  template <typename SpaceWait>
  int32_t Write(const EntryPieces& entry, SpaceWait wait_for_space);
  // An entry larger than the ring, with a writer thread: the writer writes it from the
  // producer's memory once the ring before it is written. WriterLock not held.
  template <typename SpaceWait>
  int32_t WriteDirect(const EntryPieces& entry, SpaceWait wait_for_space);
  // Copies bytes [from, from + count) of `entry` at WritePos (room checked by the caller);
  // BufferLock held.
  void CopyInLocked(const EntryPieces& entry, int32_t from, int32_t count) REQUIRES(BufferLock);
  // Gives a failing writer one fresh pass before an entry is dropped (bounded; skipped while
  // an earlier such wait found the writer stuck).
  void AwaitFreshPass() EXCLUDES(progress_mutex);
  void ShowOnce(std::string text) EXCLUDES(BufferLock);

  // The writer's pass (writer_pass.cpp): one call of Flush, in these steps.
  void Flush();
  bool OpenDayFile();       // names, opens or creates the day file; true when it created it
  // Writes what is pending; true when a rotation is due. `ended_short`: a short write at the
  // end of the array ended the pass early.
  bool DrainRing(bool& ended_short);
  // Takes the pending count and read position; true when they end with a whole entry. Cuts
  // them at the last whole entry when the file must change and such a boundary lies ahead.
  bool TakePendingLocked(int32_t& pending, int32_t& read_pos) REQUIRES(BufferLock);
  void WriteDropNote();     // the note of dropped entries, once the file ends with a whole one
  bool Rotate();            // renames the current file to its time-stamped name
  void HandOffArchive();    // asks the archiver for a step on the family
  // Writes the entry a producer left in `direct` (the ring before it is written); true when a
  // rotation is due after it.
  bool WriteDirectEntry();
  bool DirectPendingLocked() const REQUIRES(BufferLock) {
    return direct != nullptr && direct_done < direct->size;
  }
  // Stores all of `data` or throws kCannotWriteFile.
  void WriteAll(const char* data, size_t size);
  // One write of at most `size` bytes; returns the bytes stored (> 0) or throws.
  int32_t WriteSome(const char* data, int32_t size);
  // Moves ReadPos past `written` bytes and frees their space.
  void Advance(int32_t written) EXCLUDES(BufferLock);
  void AdvanceLocked(int32_t written) REQUIRES(BufferLock);
  bool CloseFile();

  // Thread side (queued_write_file.cpp).
  void WriterStep(bool retry) EXCLUDES(BufferLock, progress_mutex);
  void Execute();
  void NotifyProgress() EXCLUDES(progress_mutex);
  void ReportArchiveFailure(const std::string& text);

  const int32_t BufferSize;
  mutable AdaptiveMutex BufferLock;
  // Write calls one at a time, except an entry copied whole in one BufferLock hold (the
  // common case); taken before BufferLock.
  AdaptiveMutex WriterLock;
  std::unique_ptr<AutoResetEvent> DataEvent;     // absent with qwoSynchronous
  std::unique_ptr<AutoResetEvent> UrgentEvent;   // ends the writer's gathering; with DataEvent
  std::unique_ptr<ManualResetEvent> SpaceEvent;  // absent with qwoSynchronous
  const std::unique_ptr<char[]> Buffer;
  const TQueuedWriteOptions Options;
  std::atomic<bool> WriteFailed{false};  // set/cleared under BufferLock, read anywhere
  std::string ErrorText GUARDED_BY(BufferLock);
  int32_t ReadPos GUARDED_BY(BufferLock) = 0;   // advanced by the writer only
  int32_t WritePos GUARDED_BY(BufferLock) = 0;  // advanced by producers only
  const std::string FileName;
  std::string CurrentFileName;  // writer only
  // Writer only: the day file's name for the day `day_key` (year, month and day in one
  // number), made once a day instead of once a pass.
  int64_t day_key = -1;
  std::string day_file;
  const int32_t RotateCount;
  const int32_t RotateSize;
  Mutex HeaderLock;
  std::string Header GUARDED_BY(HeaderLock) = "\xEF\xBB\xBF";

  TQueuedWriteFileEnv env;
  int fd = -1;            // writer only: the open file
  int64_t file_size = 0;  // writer only: size of the open file
  // Writer only: the file written last ends inside an entry (one larger than the buffer, still
  // being queued); the writer stays with that file until the entry is whole.
  bool mid_entry = false;
  // Writer only: a new day began while the file ended inside an entry; the day file follows
  // once that entry is whole.
  bool day_pending = false;
  // Writer only: a file this writer created whose header is not complete; the next pass that
  // names it deletes it and creates it again.
  std::string header_owed;

  // Bytes ever queued / written, for Drain; queued_total at the end of the last whole entry
  // (bytes queued beyond it belong to an entry still being copied).
  uint64_t queued_total GUARDED_BY(BufferLock) = 0;
  uint64_t written_total GUARDED_BY(BufferLock) = 0;
  uint64_t complete_total GUARDED_BY(BufferLock) = 0;
  // Write calls in the slow path (waiting for WriterLock or for space, or with a large entry);
  // while there are any, new entries take the slow path too, in turn.
  int32_t slow_writers GUARDED_BY(BufferLock) = 0;
  // An entry larger than the ring that the writer writes from its producer's memory (the
  // producer waits inside Write; the writer clears it once it is whole), the bytes of it
  // written, and whether the writer is reading it now (then the producer may not withdraw it).
  // The line end that closes a dropped entry's head takes its place.
  const EntryPieces* direct GUARDED_BY(BufferLock) = nullptr;
  int32_t direct_done GUARDED_BY(BufferLock) = 0;
  bool direct_busy GUARDED_BY(BufferLock) = false;
  // Ring bytes queued before `direct`, still to be written before it.
  int32_t ring_before_direct GUARDED_BY(BufferLock) = 0;
  // Entries dropped while the writer failed, and whether this failure was shown.
  uint64_t dropped_writes GUARDED_BY(BufferLock) = 0;
  uint64_t dropped_bytes GUARDED_BY(BufferLock) = 0;
  uint64_t dropped_since_start GUARDED_BY(BufferLock) = 0;  // never reset
  bool error_shown GUARDED_BY(BufferLock) = false;

  std::unique_ptr<TArchiver> archiver;  // made after the core; stopped before the writer

  std::atomic<bool> terminated{false};
  // Progress of passes, for Drain, fresh-pass waits and the destructor's bounded wait.
  Mutex progress_mutex;
  CondVar progress_cv;  // with progress_mutex
  std::atomic<int> progress_waiters{0};
  uint64_t passes_done GUARDED_BY(progress_mutex) = 0;
  uint64_t passes_started GUARDED_BY(progress_mutex) = 0;
  // The number of the last pass that failed.
  uint64_t last_failed_pass GUARDED_BY(progress_mutex) = 0;
  // written_total when the last pass ended.
  uint64_t written_at_pass_end GUARDED_BY(progress_mutex) = 0;
  // A fresh-pass wait timed out on this pass.
  uint64_t stuck_pass GUARDED_BY(progress_mutex) = 0;
  bool finished GUARDED_BY(progress_mutex) = false;  // the writer thread body has ended
};

}  // namespace quillet::log
