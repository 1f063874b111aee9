#pragma once
// TQueuedWriteFile: bytes from any number of producer threads go into one fixed ring buffer; a
// writer thread empties it into the dated file family of a base name ("<base>_<yyyy-mm-dd>.log"),
// creates each new file with a header, renames a file that grew past the rotation size to
// "<base>_<yyyy-mm-dd_hhnnss>.log", and hands every new or rotated file's family to an archiver
// thread of its own. Producers touch no disk and never wait for an archive step: a Write costs
// a memory copy unless the buffer is full. Every Write is one entry: files change (rotation,
// a new day) only between entries, and an entry is dropped whole or not at all.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "log/archive.h"
#include "log/log_file_system.h"

namespace quillet::log {

// The option set: a combination of these bits.
enum TQueuedWriteOption : unsigned {
  qwoSynchronous = 1u << 0,  // no writer thread: Write writes the file itself
  qwoKeepOpen = 1u << 1,     // the file stays open between passes
  qwoDropOnError = 1u << 2,  // drop text silently (no error report) while the writer fails
};
using TQueuedWriteOptions = unsigned;

inline constexpr int32_t kWriterStopTimeoutMs = 10000;  // destructor's wait for the writer
inline constexpr int32_t kWriterRetryWaitMs = 2000;     // pause after a failed pass
// How long the writer gathers entries after the first before a pass (less when the ring
// fills, someone drains or the writer stops): lines reach the file within this time.
inline constexpr int32_t kGatherMs = 10;

// Error texts of a failed pass ("%s" = file name, then the system's error text).
inline constexpr char kCannotCreateFile[] = "Cannot create file \"%s\". %s";
inline constexpr char kCannotOpenFile[] = "Cannot open file \"%s\". %s";
inline constexpr char kCannotWriteFile[] = "Cannot write file \"%s\". %s";
// How a failure is shown to a producer: the caption, then the text.
inline constexpr char kErrorCaption[] = "Error";

// Everything the queued file takes from its surroundings; each empty member gets its default.
struct TQueuedWriteFileEnv {
  // Local time broken down (std::tm as from localtime_r); names day files and rotated parts.
  std::function<std::tm()> clock;
  std::shared_ptr<LogFileSystem> files;
  // The running executable; names the archive folder.
  std::string exe_path;
  // Shows a failure (writer or archiver), once per episode; default: "Error: <text>" on stderr.
  std::function<void(const std::string& caption, const std::string& text)> show_error;
  // The line written to the file once writing works again after text was dropped.
  std::function<std::string(uint64_t writes, uint64_t bytes)> drop_note;
  // The line queued in the file for an archive failure; default: the text and CR LF.
  std::function<std::string(const std::string& text)> error_line;
  // False for a base name without index: only dated names belong to the family when archiving.
  bool archive_indexed = true;
  // The archive step, run on the archiver thread after a pass that created or rotated a file;
  // default: ArchiveStep. A thrown std::exception (one failure per line) is an archive
  // failure: shown and logged once per episode, never a write failure.
  std::function<void(const ArchiveFamily&)> archive;
  // The destructor's wait for the archiver, then for the writer, to end.
  int32_t stop_timeout_ms = kWriterStopTimeoutMs;
};

std::tm SystemLocalTime();

class TQueuedWriteFile {
 public:
  // Makes `file_name` absolute and creates its folder; clamps rotate_count to 1..999;
  // rotate_size <= 0 never rotates; buffer_size is at least 4 (checked). Starts the archiver
  // thread, and the writer thread unless qwoSynchronous.
  // Throws std::runtime_error (std::filesystem_error) when the folder cannot be created.
  TQueuedWriteFile(const std::string& file_name, int32_t rotate_count, int32_t buffer_size,
                   int32_t rotate_size, TQueuedWriteOptions options, TQueuedWriteFileEnv env = {});
  // Stops the archiver (after the file it is packing), writes out what is queued and stops the
  // writer; a thread that does not end within stop_timeout_ms is abandoned (it keeps its own
  // state alive and ends on its own).
  virtual ~TQueuedWriteFile();
  TQueuedWriteFile(const TQueuedWriteFile&) = delete;
  TQueuedWriteFile& operator=(const TQueuedWriteFile&) = delete;

  // Queues `count` bytes; returns the count taken, which is always `count`. Any thread; entries
  // never interleave. An entry that fits the buffer is copied whole; a larger one is written
  // by the writer thread straight from `bytes` (without a writer thread it is copied in
  // pieces). Waits only while the buffer is full and the writer works. While the writer
  // fails, an entry that does not fit is dropped whole after one fresh pass was tried (counted,
  // noted in the file later); of an entry larger than the buffer, a head already queued is
  // closed with CR LF. The first failed pass is shown at once (once per failure episode).
  // With qwoSynchronous the pass runs here and its failure is thrown to the caller.
  int32_t Write(const void* bytes, int32_t count);
  int32_t Write(std::string_view text) {
    return Write(text.data(), static_cast<int32_t>(text.size()));
  }
  // One entry made of several pieces (a line's head, a body, its end), copied in order straight
  // from the caller's memory; the same rules as one Write of their concatenation. Their total
  // size is at most INT32_MAX (checked).
  int32_t Write(std::span<const std::string_view> pieces);
  // Replaces the text written at the head of every file created from now on.
  void SetHeader(std::string text);
  // Blocks until every byte queued before the call is in the file (true), or a pass that ended
  // after the call failed, or `timeout_ms` passed (false). Does not wait for archive steps.
  bool Drain(int32_t timeout_ms);
  // "<FileName without extension>_<suffix><extension>".
  std::string MakeFileName(std::string_view suffix) const;

  const std::string& FileName() const;
  bool WriteFailed() const;
  std::string ErrorText() const;
  // Entries dropped since start while the writer failed (noted in the file or not yet).
  uint64_t DroppedWrites() const;

  // Blocks until no archive step is asked for or running (true), or `timeout_ms` passed.
  bool WaitForArchiveStepsForTesting(int32_t timeout_ms);
  // The failures of the last archive step, one per line; empty when it succeeded.
  std::string ArchiveErrorTextForTesting() const;
  // The ring: free space and pending count (one byte always stays free).
  int32_t FreeSpaceForTesting() const;
  int32_t PendingCountForTesting() const;

 protected:
  // Waits until the writer freed space. Called inside Write with the writer lock held.
  virtual void WaitForSpace();

 private:
  // The writer's side, on the shared core: wake the writer (SignalData) or the producers
  // waiting for space (SignalSpace); one writer pass, which throws on failure (Flush); a
  // guarded pass whose failure is kept in ErrorText/WriteFailed and goes no further
  // (WriterStep). Only the writer thread runs a pass (with qwoSynchronous, the producer
  // inside Write).
  void SignalData();
  void SignalSpace();
  void Flush();
  void WriterStep(bool retry);

  struct Core;  // shared with the writer thread, which may outlive this object
  std::shared_ptr<Core> core_;
  std::thread writer_;  // joined when it ended in time, detached when abandoned
};

}  // namespace quillet::log
