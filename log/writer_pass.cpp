// The writer's pass over the ring: open or create the day file, write what is pending, note
// dropped entries, rotate, and hand the family to the archiver. Writer thread only (with
// qwoSynchronous, the producer inside Write).

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "common/check.h"
#include "common/errno_text.h"
#include "common/format.h"
#include "log/queued_write_file_core.h"

namespace quillet::log {

namespace {

// A write that stored nothing without an error number (0) says so; otherwise the system's text.
std::string WriteErrorText(int error) {
  return error == 0 ? std::string("No byte was written") : ErrnoText(error);
}

std::string WriteError(const std::string& file, int error) {
  return Format(kCannotWriteFile, {file, WriteErrorText(error)});
}

}  // namespace

bool TQueuedWriteFile::Core::CloseFile() {
  if (fd < 0) return true;
  int result = env.files->Close(fd);
  fd = -1;
  return result == 0;
}

void TQueuedWriteFile::Core::WriteAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = env.files->Write(fd, data, size);
    if (n <= 0) throw std::runtime_error(WriteError(CurrentFileName, n < 0 ? errno : 0));
    file_size += n;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

int32_t TQueuedWriteFile::Core::WriteSome(const char* data, int32_t size) {
  // A write that stores nothing is a failure here: on Linux it comes with an error (a full
  // disk is ENOSPC), and a pass that ended quietly would leave producers waiting for space.
  ssize_t n = env.files->Write(fd, data, static_cast<size_t>(size));
  if (n <= 0) throw std::runtime_error(WriteError(CurrentFileName, n < 0 ? errno : 0));
  file_size += n;
  return static_cast<int32_t>(n);
}

void TQueuedWriteFile::Core::Advance(int32_t written) {
  AdaptiveMutexLock lock(BufferLock);
  AdvanceLocked(written);
}

void TQueuedWriteFile::Core::AdvanceLocked(int32_t written) {
  ring_before_direct -= std::min(written, ring_before_direct);
  ReadPos += written;
  written_total += static_cast<uint64_t>(written);
  if (ReadPos >= BufferSize) {
    QUILLET_ASSERT(ReadPos == BufferSize);
    ReadPos = 0;
  }
  SignalSpace();
}

bool TQueuedWriteFile::Core::OpenDayFile() {
  const std::tm now = env.clock();
  const int64_t key = (int64_t{now.tm_year} * 12 + now.tm_mon) * 32 + now.tm_mday;
  if (key != day_key) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%04d-%02d-%02d", now.tm_year + 1900, now.tm_mon + 1,
                  now.tm_mday);
    day_file = MakeFileName(suffix);
    day_key = key;
  }
  // A file ending inside an entry keeps it until the entry is whole, even past midnight.
  day_pending = false;
  if (strcasecmp(day_file.c_str(), CurrentFileName.c_str()) != 0) {
    if (mid_entry && !CurrentFileName.empty()) {
      day_pending = true;
    } else {
      CloseFile();
      CurrentFileName = day_file;
    }
  }
  if (fd >= 0) return false;

  // A file created earlier whose header write failed holds at most part of the header: it is
  // made again, so that every file this writer creates begins with the whole header.
  if (!header_owed.empty() && header_owed == CurrentFileName) {
    if (env.files->Remove(CurrentFileName) != 0) {
      throw std::runtime_error(Format(kCannotCreateFile, {CurrentFileName, ErrnoText(errno)}));
    }
    header_owed.clear();
  }

  // Linux has no share modes: the file stays readable by others while it is open. The day
  // file is there on every pass but the first of its day: it is opened first, and whether it
  // exists is asked only when that fails.
  fd = env.files->OpenExisting(CurrentFileName);
  int open_error = errno;
  if (fd < 0 && !env.files->Exists(CurrentFileName)) {
    fd = env.files->CreateNew(CurrentFileName);
    if (fd >= 0) {
      file_size = 0;
      MutexLock lock(HeaderLock);
      if (Header.empty()) return true;
      try {
        WriteAll(Header.data(), Header.size());
      } catch (...) {
        CloseFile();
        if (env.files->Remove(CurrentFileName) != 0) header_owed = CurrentFileName;
        throw;
      }
      return true;
    }
    if (errno != EEXIST) {
      throw std::runtime_error(Format(kCannotCreateFile, {CurrentFileName, ErrnoText(errno)}));
    }
    // It appeared since the look.
    fd = env.files->OpenExisting(CurrentFileName);
    open_error = errno;
  }
  if (fd < 0) {
    throw std::runtime_error(Format(kCannotOpenFile, {CurrentFileName, ErrnoText(open_error)}));
  }
  file_size = env.files->Size(fd);
  if (file_size < 0) {
    throw std::runtime_error(Format(kCannotOpenFile, {CurrentFileName, ErrnoText(errno)}));
  }
  return false;
}

bool TQueuedWriteFile::Core::TakePendingLocked(int32_t& pending, int32_t& read_pos) {
  read_pos = ReadPos;
  if (DirectPendingLocked()) {
    // A large entry comes next: the ring's entries before it, all whole, and then it.
    pending = ring_before_direct;
    return true;
  }
  pending = PendingLocked();
  if (complete_total == queued_total) return true;
  // An entry is still being copied. When the file must change (past its size, or a new day),
  // write only up to the last whole entry if there is one ahead, so the change falls between
  // entries.
  if (complete_total > written_total) {
    const uint64_t whole = complete_total - written_total;
    const bool over = RotateSize > 0 && file_size + static_cast<int64_t>(whole) > RotateSize;
    if (day_pending || over) {
      pending = static_cast<int32_t>(whole);
      return true;
    }
  }
  return false;
}

bool TQueuedWriteFile::Core::WriteDirectEntry() {
  for (;;) {
    std::string_view rest;
    {
      AdaptiveMutexLock lock(BufferLock);
      if (!DirectPendingLocked() || ring_before_direct > 0) return false;
      rest = direct->RestAt(direct_done);
      direct_busy = true;
    }
    // The producer keeps the entry's memory while direct_busy is set.
    int32_t written = 0;
    try {
      written = WriteSome(rest.data(), static_cast<int32_t>(rest.size()));
    } catch (...) {
      AdaptiveMutexLock lock(BufferLock);
      direct_busy = false;
      if (direct_done > 0) mid_entry = true;
      throw;
    }
    bool whole;
    {
      AdaptiveMutexLock lock(BufferLock);
      direct_done += written;
      queued_total += static_cast<uint64_t>(written);
      complete_total = queued_total;
      written_total += static_cast<uint64_t>(written);
      direct_busy = false;
      whole = direct_done == direct->size;
      if (whole) {
        // Taken off: its producer returns, another large entry may follow.
        direct = nullptr;
        direct_done = 0;
        SignalSpace();
      }
    }
    mid_entry = !whole;
    if (whole) break;
  }
  if (RotateSize > 0 && file_size > RotateSize) return true;
  // Entries queued after it, or the new day, get a pass of their own.
  SignalData();
  return false;
}

bool TQueuedWriteFile::Core::DrainRing(bool& ended_short) {
  int32_t pending;
  int32_t read_pos;
  bool ends_entry;  // the pending bytes end with a whole entry
  {
    AdaptiveMutexLock lock(BufferLock);
    ends_entry = TakePendingLocked(pending, read_pos);
  }
  // Invariant: producers never write between ReadPos and WritePos, so the pending bytes are
  // read without BufferLock; only the positions move under it.
  while (pending > 0) {
    if (pending > BufferSize - read_pos) {
      // Wrapped: the end of the array first.
      const int32_t piece = BufferSize - read_pos;
      const int32_t written = WriteSome(Buffer.get() + read_pos, piece);
      Advance(written);
      pending -= written;
      read_pos = (read_pos + written) % BufferSize;
      if (written < piece) {
        // A short write at the end of the array: the rest waits for a later pass.
        mid_entry = true;
        ended_short = true;
        if (!(Options & qwoKeepOpen)) CloseFile();
        return false;
      }
    }
    const int32_t written = WriteSome(Buffer.get() + read_pos, pending);
    if (written < pending) {
      Advance(written);
      pending -= written;
      read_pos = (read_pos + written) % BufferSize;
      mid_entry = true;
      continue;
    }
    const bool wrote_whole = ends_entry;
    {
      // One lock for moving past these bytes and taking the next ones.
      AdaptiveMutexLock lock(BufferLock);
      AdvanceLocked(written);
      ends_entry = TakePendingLocked(pending, read_pos);
    }
    mid_entry = !wrote_whole;
    // Files change only between entries.
    if (!mid_entry && RotateSize > 0 && file_size > RotateSize) return true;
    if (!mid_entry && day_pending) {
      // The entry that held the old day's file is whole: the next pass starts the new day.
      SignalData();
      return false;
    }
  }
  return WriteDirectEntry();
}

void TQueuedWriteFile::Core::WriteDropNote() {
  if (mid_entry) return;  // the note is a line of its own: not inside an entry
  uint64_t writes;
  uint64_t bytes;
  {
    AdaptiveMutexLock lock(BufferLock);
    writes = dropped_writes;
    bytes = dropped_bytes;
    dropped_writes = 0;
    dropped_bytes = 0;
  }
  if (writes == 0) return;
  try {
    const std::string note = env.drop_note(writes, bytes);
    WriteAll(note.data(), note.size());
  } catch (...) {
    // The note did not make it: keep the count for the next pass.
    AdaptiveMutexLock lock(BufferLock);
    dropped_writes += writes;
    dropped_bytes += bytes;
    throw;
  }
}

bool TQueuedWriteFile::Core::Rotate() {
  const std::tm at = env.clock();
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d%02d%02d", at.tm_year + 1900,
                at.tm_mon + 1, at.tm_mday, at.tm_hour, at.tm_min, at.tm_sec);
  // A failed rename is not reported: the file keeps its name and the next pass that finds it
  // too big tries again.
  return env.files->RenameNoReplace(CurrentFileName, MakeFileName(stamp)) == 0;
}

void TQueuedWriteFile::Core::HandOffArchive() {
  if (!archiver) return;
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
  archiver->Request(std::move(family));
}

void TQueuedWriteFile::Core::Flush() {
  {
    AdaptiveMutexLock lock(BufferLock);
    if (PendingLocked() == 0 && !DirectPendingLocked()) {
      SignalSpace();
      return;
    }
  }
  bool made_file = false;
  bool rotate = false;
  try {
    made_file = OpenDayFile();
    bool ended_short = false;
    rotate = DrainRing(ended_short);
    if (ended_short) return;  // no rotation, WriteFailed untouched, no archive step
    WriteDropNote();
    if (!(Options & qwoKeepOpen) || rotate) {
      if (!CloseFile()) throw std::runtime_error(WriteError(CurrentFileName, errno));
    }
  } catch (...) {
    CloseFile();
    throw;
  }

  {
    AdaptiveMutexLock lock(BufferLock);
    WriteFailed.store(false);
    error_shown = false;
  }
  if (rotate && Rotate()) made_file = true;
  if (made_file) HandOffArchive();
  if (rotate) {
    // What is still pending belongs in the next file: start that pass at once.
    AdaptiveMutexLock lock(BufferLock);
    if (PendingLocked() > 0 || DirectPendingLocked()) SignalData();
  }
}

}  // namespace quillet::log
