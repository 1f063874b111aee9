#pragma once
// The archive step's ZIP writer: one archive holding one file, deflated (method 8) at level 6
// by zlib while the file is streamed through a small buffer. The archive is written to a work
// file "<archive>.~work~XXXXXX" (mode 0640) beside it and renamed over the final name only when
// complete, so a failed or interrupted write never leaves an archive that looks whole. Making
// it durable (fsync) is the caller's part. Private to the log module.

#include <cstdint>
#include <string>

namespace quillet::log {

struct ZipEntry {
  std::string name;        // stored as is; bit 11 (UTF-8) when `utf8_name`
  bool utf8_name = false;
  uint16_t dos_time = 0;   // local time, two-second resolution
  uint16_t dos_date = 0;
};

// Reads `source_fd` (a regular file, from its current position to its end) into a new archive
// at `archive_path`, replacing any file of that name once the new one is complete. Throws
// std::runtime_error with the cause (system or zlib error text) and leaves no work file behind.
void WriteZipArchive(int source_fd, const ZipEntry& entry, const std::string& archive_path);

// The work file's name: the archive's name, this marker and six characters of [A-Za-z0-9].
inline constexpr char kZipWorkMarker[] = ".~work~";
inline constexpr int kZipWorkRandomLength = 6;

}  // namespace quillet::log
