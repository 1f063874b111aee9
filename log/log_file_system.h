#pragma once
// The queued log file's view of the disk and the clock: the writer's file operations (POSIX
// style, so that tests can fail the Nth call) and the local time that names day files and
// rotated parts.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace quillet::log {

// A descriptor or 0 for success, -1 and errno for a failure. Called on the writer thread only
// (on the producer's thread with qwoSynchronous).
class LogFileSystem {
 public:
  virtual ~LogFileSystem() = default;
  virtual bool Exists(const std::string& path);
  // A new, empty file, write-only, mode 0640; fails when the file exists.
  virtual int CreateNew(const std::string& path);
  // An existing file, write-only, appending.
  virtual int OpenExisting(const std::string& path);
  virtual ssize_t Write(int fd, const void* data, size_t size);
  virtual int64_t Size(int fd);
  virtual int Close(int fd);
  // Renames without replacing an existing `to`.
  virtual int RenameNoReplace(const std::string& from, const std::string& to);
  // Deletes a file; a file that is not there counts as deleted.
  virtual int Remove(const std::string& path);
};

// The local time now, broken down as from localtime_r.
std::tm SystemLocalTime();

}  // namespace quillet::log
