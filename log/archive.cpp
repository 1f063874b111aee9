#include "log/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/errno_text.h"
#include "common/format.h"
#include "common/unique_fd.h"
#include "log/archive_zip.h"

namespace quillet::log {
namespace {

constexpr std::string_view kArchiveFolderExtension = ".logs.archive";
constexpr std::string_view kArchiveExtension = ".zip";
constexpr mode_t kArchiveFolderMode = 0750;
// Archives "<name>.1.zip" ... of one recurring log file name; beyond that the step fails.
constexpr int kMaxRecurrence = 999;

constexpr std::string_view kCannotReadFolder = "Cannot read folder \"%s\". %s";
constexpr std::string_view kCannotCreateArchiveFolder = "Cannot create archive folder \"%s\". %s";
constexpr std::string_view kCannotOpenFile = "Cannot open file \"%s\". %s";
constexpr std::string_view kCannotCheckArchive = "Cannot check archive \"%s\". %s";
constexpr std::string_view kCannotCreateArchive = "Cannot create archive \"%s\" of \"%s\". %s";
constexpr std::string_view kCannotSyncArchive = "Cannot flush archive \"%s\" to disk. %s";
constexpr std::string_view kTooManyArchives = "Too many archives of log file \"%s\"";

std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view FolderOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view WithoutTrailingSlash(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(WithoutTrailingSlash(folder));
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "yyyy-mm-dd" or "yyyy-mm-dd_hhnnss": the suffixes the writer gives day files and parts.
bool IsDatedSuffix(std::string_view suffix) {
  if (suffix.size() != 10 && suffix.size() != 17) return false;
  if (!IsDigits(suffix.substr(0, 4)) || suffix[4] != '-' || !IsDigits(suffix.substr(5, 2)) ||
      suffix[7] != '-' || !IsDigits(suffix.substr(8, 2))) {
    return false;
  }
  return suffix.size() == 10 || (suffix[10] == '_' && IsDigits(suffix.substr(11, 6)));
}

// True when `name` (no folder) is prefix + suffix + extension of the family.
bool IsFamilyLogName(const ArchiveFamily& family, std::string_view name) {
  const std::string_view prefix = family.name_prefix;
  const std::string_view extension = family.extension;
  if (name.size() < prefix.size() + extension.size() || !name.starts_with(prefix) ||
      !name.ends_with(extension)) {
    return false;
  }
  if (family.indexed) return true;
  return IsDatedSuffix(
      name.substr(prefix.size(), name.size() - prefix.size() - extension.size()));
}

// True when `name` (no folder) is "<family log name>.zip" or "<family log name>.<n>.zip".
bool IsFamilyArchiveName(const ArchiveFamily& family, std::string_view name) {
  if (!name.ends_with(kArchiveExtension)) return false;
  name.remove_suffix(kArchiveExtension.size());
  if (IsFamilyLogName(family, name)) return true;
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && IsDigits(name.substr(dot + 1)) &&
         IsFamilyLogName(family, name.substr(0, dot));
}

bool IsWorkRandom(std::string_view text) {
  return text.size() == static_cast<std::size_t>(kZipWorkRandomLength) &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// The work file of a family archive left behind by an interrupted step:
// "<family archive name>.~work~" and six letters or digits.
bool IsFamilyArchiveTemp(const ArchiveFamily& family, std::string_view name) {
  const std::string_view marker = kZipWorkMarker;
  const std::size_t tail = marker.size() + kZipWorkRandomLength;
  if (name.size() <= tail) return false;
  if (name.substr(name.size() - tail, marker.size()) != marker) return false;
  if (!IsWorkRandom(name.substr(name.size() - kZipWorkRandomLength))) return false;
  return IsFamilyArchiveName(family, name.substr(0, name.size() - tail));
}

// Only a regular file of this user is taken for our own work file.
bool IsOwnRegularFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

// Case-insensitive (ASCII) ascending order; the exact bytes break ties so that the order does
// not depend on the folder's enumeration.
bool NameLess(const std::string& a, const std::string& b) {
  const int folded = strcasecmp(a.c_str(), b.c_str());
  return folded != 0 ? folded < 0 : a < b;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Names (no folder) in `folder` accepted by `accept`, sorted by NameLess. A missing folder
// holds nothing; any other failure to read it throws.
template <typename Accept>
std::vector<std::string> ListFolder(const std::string& folder, Accept accept) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) {
    if (errno == ENOENT) return names;
    throw std::runtime_error(Format(kCannotReadFolder, {folder, ErrnoText(errno)}));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        throw std::runtime_error(Format(kCannotReadFolder, {folder, ErrnoText(errno)}));
      }
      break;
    }
    if (accept(std::string_view(entry->d_name))) names.emplace_back(entry->d_name);
  }
  std::sort(names.begin(), names.end(), NameLess);
  return names;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// mkdir -p with kArchiveFolderMode for every folder it creates.
void MakeFolders(const std::string& folder) {
  std::string path;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = folder.find('/', pos + 1);
    path = folder.substr(0, pos);
    if (path.empty() || path == "/") continue;
    if (mkdir(path.c_str(), kArchiveFolderMode) == 0) continue;
    const int error = errno;
    struct stat st;
    if (error == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw std::runtime_error(Format(kCannotCreateArchiveFolder,
                                    {folder, ErrnoText(error == EEXIST ? ENOTDIR : error)}));
  }
}

struct ZipDiscarder {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscarder>;

// An entry's DOS date and time: the local time of `when`, two-second resolution.
struct DosTime {
  zip_uint16_t time = 0;
  zip_uint16_t date = 0;
  bool operator==(const DosTime&) const = default;
};

DosTime ToDosTime(time_t when) {
  tm local{};
  if (localtime_r(&when, &local) == nullptr) return {};
  int year = local.tm_year + 1900;
  if (year < 1980) return {0, (1 << 5) | 1};  // 1980-01-01 00:00:00, the earliest DOS time
  year = std::min(year, 2107);
  return {static_cast<zip_uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                    (local.tm_sec / 2)),
          static_cast<zip_uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) |
                                    local.tm_mday)};
}

// A name with a character above code 126 is stored in UTF-8 with general-purpose bit 11 set;
// file names are bytes here, so that needs the name to be valid UTF-8. Other names go in as
// their raw bytes with the bit clear.
bool IsUtf8WithHighByte(std::string_view name) {
  bool high = false;
  for (std::size_t i = 0; i < name.size();) {
    const auto lead = static_cast<unsigned char>(name[i]);
    std::size_t follow;
    if (lead < 0x80) {
      high = high || lead > 126;
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      follow = 3;
    } else {
      return false;
    }
    if (name.size() - i <= follow) return false;
    for (std::size_t k = 1; k <= follow; ++k) {
      if ((static_cast<unsigned char>(name[i + k]) & 0xC0) != 0x80) return false;
    }
    high = true;
    i += follow + 1;
  }
  return high;
}

enum class ExistingArchive { kAbsent, kSameFile, kDamaged, kOtherFile };

// What lies at `archive_path` compared with the log file `bare_name` of `log_stat`: an archive
// of this very file (same entry name, size and time stamp), one that is not a whole archive
// (replaced), or one that holds something else (kept).
ExistingArchive InspectArchive(const std::string& archive_path, std::string_view bare_name,
                               const struct stat& log_stat) {
  struct stat st;
  if (lstat(archive_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ExistingArchive::kAbsent;
    throw std::runtime_error(Format(kCannotCheckArchive, {archive_path, ErrnoText(errno)}));
  }
  if (!S_ISREG(st.st_mode)) return ExistingArchive::kOtherFile;
  int error = 0;
  ZipPtr archive(zip_open(archive_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    switch (error) {
      case ZIP_ER_NOZIP:
      case ZIP_ER_INCONS:
      case ZIP_ER_EOF:
      case ZIP_ER_CRC:
      case ZIP_ER_COMPNOTSUPP:
        return ExistingArchive::kDamaged;
      default: {
        zip_error_t zip_error;
        zip_error_init_with_code(&zip_error, error);
        std::string text = zip_error_strerror(&zip_error);
        zip_error_fini(&zip_error);
        throw std::runtime_error(Format(kCannotCheckArchive, {archive_path, text}));
      }
    }
  }
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  if (entries == 0) return ExistingArchive::kDamaged;  // holds nothing worth keeping
  if (entries != 1) return ExistingArchive::kOtherFile;
  zip_stat_t entry;
  zip_stat_init(&entry);
  if (zip_stat_index(archive.get(), 0, ZIP_FL_ENC_RAW, &entry) != 0) {
    return ExistingArchive::kDamaged;
  }
  const bool same = (entry.valid & ZIP_STAT_NAME) && (entry.valid & ZIP_STAT_SIZE) &&
                    (entry.valid & ZIP_STAT_MTIME) && bare_name == entry.name &&
                    entry.size == static_cast<zip_uint64_t>(log_stat.st_size) &&
                    ToDosTime(entry.mtime) == ToDosTime(log_stat.st_mtime);
  return same ? ExistingArchive::kSameFile : ExistingArchive::kOtherFile;
}

// The archive to write `bare_name` to: its plain archive name unless that holds another file
// of the same name, then the first "<name>.<n>.zip" that is free or replaceable.
std::string ChooseArchivePath(const std::string& archive_folder, std::string_view bare_name,
                              const struct stat& log_stat) {
  const std::string plain = ArchiveName(archive_folder, std::string(bare_name));
  for (int n = 0; n <= kMaxRecurrence; ++n) {
    std::string candidate = plain;
    if (n > 0) {
      std::string number(".");
      number.append(std::to_string(n));
      candidate.insert(candidate.size() - kArchiveExtension.size(), number);
    }
    if (InspectArchive(candidate, bare_name, log_stat) != ExistingArchive::kOtherFile) {
      return candidate;
    }
  }
  throw std::runtime_error(Format(kTooManyArchives, {JoinPath(archive_folder, bare_name)}));
}

// Packs the regular file `log_path` into its own archive in `archive_folder` and returns the
// archive's path; empty (nothing done) when `log_path` is not a regular file. The archive is
// complete but not yet flushed to the disk; the log file is left for the caller. Existing archives are read with
// libzip; new ones are written by WriteZipArchive.
std::string PackLogFile(const std::string& log_path, const std::string& archive_folder) {
  // O_NONBLOCK: a FIFO named like a log file must not block the writer thread.
  UniqueFd fd(open(log_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ELOOP) return {};  // gone, or a symbolic link
    throw std::runtime_error(Format(kCannotOpenFile, {log_path, ErrnoText(errno)}));
  }
  struct stat log_stat;
  if (fstat(fd.get(), &log_stat) != 0) {
    throw std::runtime_error(Format(kCannotOpenFile, {log_path, ErrnoText(errno)}));
  }
  if (!S_ISREG(log_stat.st_mode)) return {};
  const int fd_flags = fcntl(fd.get(), F_GETFL);
  if (fd_flags < 0 || fcntl(fd.get(), F_SETFL, fd_flags & ~O_NONBLOCK) != 0) {
    throw std::runtime_error(Format(kCannotOpenFile, {log_path, ErrnoText(errno)}));
  }

  const std::string bare_name(BaseName(log_path));
  const std::string archive_path = ChooseArchivePath(archive_folder, bare_name, log_stat);
  auto fail = [&](std::string_view cause) {
    return std::runtime_error(Format(kCannotCreateArchive, {archive_path, log_path, cause}));
  };

  ZipEntry entry;
  entry.name = bare_name;
  entry.utf8_name = IsUtf8WithHighByte(bare_name);
  const DosTime stamp = ToDosTime(log_stat.st_mtime);
  entry.dos_time = stamp.time;
  entry.dos_date = stamp.date;
  try {
    // Replaces an archive already there (this very file, or a damaged one) only once the new
    // one is complete.
    WriteZipArchive(fd.get(), entry, archive_path);
  } catch (const std::runtime_error& e) {
    throw fail(e.what());
  }
  return archive_path;
}

// Flushes the archives and their folder to the disk; throws with the cause if that fails.
// One syncfs of the archive folder's file system costs about one journal commit for the whole
// batch, where an fsync per archive costs one each (seconds for thousands of old files).
void SyncArchives(const std::string& folder) {
  UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || syncfs(fd.get()) != 0) {
    throw std::runtime_error(Format(kCannotSyncArchive, {folder, ErrnoText(errno)}));
  }
}

// Deletes `paths`, failures not reported (each caller's next step finds the file again). On a
// file system mounted with online discard, one unlink of a file with blocks on the disk waits
// for the device (about 3 ms each here, 6 s for 2000 files), while unlinks from several threads
// overlap those waits (16 threads: 0.17 s). So many files are deleted by a few short-lived
// threads, which have all ended when this returns; a thread that cannot start leaves its share
// to this one.
void UnlinkAll(const std::vector<std::string>& paths) {
  constexpr std::size_t kFilesPerThread = 32;
  constexpr std::size_t kMaxThreads = 16;
  std::atomic<std::size_t> next{0};
  auto work = [&paths, &next] {
    for (std::size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1)) {
      (void)unlink(paths[i].c_str());
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min(kMaxThreads, paths.size() / kFilesPerThread);
  for (std::size_t i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace

std::string ArchiveFolder(const std::string& base_file_name, const std::string& exe_path) {
  std::string_view exe_name = BaseName(exe_path);
  const auto dot = exe_name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) exe_name = exe_name.substr(0, dot);
  std::string folder = JoinPath(FolderOf(base_file_name), exe_name);
  folder.append(kArchiveFolderExtension);
  return folder;
}

std::string ArchiveName(const std::string& archive_folder, const std::string& log_file) {
  std::string name = JoinPath(archive_folder, BaseName(log_file));
  name.append(kArchiveExtension);
  return name;
}

void ArchiveOldFiles(const ArchiveFamily& family) {
  const std::string log_folder(WithoutTrailingSlash(family.log_folder));
  const std::vector<std::string> names = ListFolder(
      log_folder, [&](std::string_view name) { return IsFamilyLogName(family, name); });
  if (names.empty()) return;
  MakeFolders(std::string(WithoutTrailingSlash(family.archive_folder)));

  // Work files of an interrupted step: their log files are still here and are packed anew.
  for (const std::string& temp : ListFolder(family.archive_folder, [&](std::string_view name) {
         return IsFamilyArchiveTemp(family, name);
       })) {
    const std::string path = JoinPath(family.archive_folder, temp);
    if (IsOwnRegularFile(path)) (void)unlink(path.c_str());
  }

  // A file that cannot be packed is skipped: the others are packed, and it stays for a later
  // step. A log file is deleted only once its archive is complete and on the disk.
  std::vector<std::string> packed_logs;
  std::string failures;
  for (const std::string& name : names) {
    if (family.stop != nullptr && family.stop->load()) break;
    std::string path = JoinPath(log_folder, name);
    if (path == family.current_file_name || !IsRegularFile(path)) continue;
    try {
      if (!PackLogFile(path, family.archive_folder).empty()) packed_logs.push_back(std::move(path));
    } catch (const std::runtime_error& e) {
      if (!failures.empty()) failures.push_back('\n');
      failures.append(e.what());
    }
  }
  if (!packed_logs.empty()) {
    try {
      SyncArchives(family.archive_folder);
      // Not reported: the next step finds a file left here, and its archive, and replaces it.
      UnlinkAll(packed_logs);
    } catch (const std::runtime_error& e) {
      // The log files stay and are packed again at a later step.
      if (!failures.empty()) failures.push_back('\n');
      failures.append(e.what());
    }
  }
  if (!failures.empty()) throw std::runtime_error(failures);
}

void PruneArchives(const ArchiveFamily& family) {
  if (family.rotate_count <= 0) return;
  std::vector<std::string> names;
  try {
    names = ListFolder(family.archive_folder,
                       [&](std::string_view name) { return IsFamilyArchiveName(family, name); });
  } catch (const std::runtime_error&) {
    return;  // an unreadable folder is tried again at the next step
  }
  std::vector<std::string> archives;
  for (const std::string& name : names) {
    std::string path = JoinPath(family.archive_folder, name);
    if (IsRegularFile(path)) archives.push_back(std::move(path));
  }
  const std::size_t keep = static_cast<std::size_t>(family.rotate_count);
  if (archives.size() <= keep) return;
  archives.resize(archives.size() - keep);  // the oldest, beyond the newest `keep`
  UnlinkAll(archives);  // not reported: tried again at the next step
}

void ArchiveStep(const ArchiveFamily& family) {
  // Pruning runs also after a failure, so that one file that cannot be packed never lets the
  // archives grow without bound.
  std::exception_ptr failure;
  try {
    ArchiveOldFiles(family);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  PruneArchives(family);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quillet::log
