/*
 * Implements the queued log file's default disk operations as thin POSIX calls returning a
 * descriptor, 0, or -1 with errno, plus the local clock; Write retries on EINTR and
 * RenameNoReplace falls back to link and unlink.
 */
#include "log/log_file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillet::log {

namespace {
constexpr mode_t kLogFileMode = 0640;  // log files hold transaction data
}  // namespace

bool LogFileSystem::Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int LogFileSystem::CreateNew(const std::string& path) {
  // O_EXCL makes the open fail on an existing file, so no earlier log is ever truncated.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kLogFileMode);
}

int LogFileSystem::OpenExisting(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

ssize_t LogFileSystem::Write(int fd, const void* data, size_t size) {
  ssize_t n;
  // Only EINTR repeats the call; a short write returns its count to the caller.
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
  // Any other error, EEXIST for an existing `to` among them, fails without the fallback.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without RENAME_NOREPLACE: link + unlink never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  return ::unlink(from.c_str());
}

int LogFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return -1;
}

std::tm SystemLocalTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // A failed conversion gives an all-zero time, not a half-filled one.
  if (localtime_r(&now, &local) == nullptr) local = std::tm{};
  return local;
}

}  // namespace quillet::log
