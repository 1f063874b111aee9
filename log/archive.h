#pragma once
// The archive step of the queued log file: packs every finished file of a log family (all
// files matching the family mask except the current one) into a ZIP archive of its own in the
// archive folder, deletes each packed file once its archive is complete, then keeps only the
// newest `rotate_count` archives of the family. Runs on the writer thread only.

#include <string>

namespace quillet::log {

struct ArchiveFamily {
  std::string log_folder;         // absolute folder of the log files, no trailing '/'
  std::string name_prefix;        // e.g. "quillet_1220_" (file names are prefix + suffix + ext)
  std::string extension;          // e.g. ".log"
  std::string current_file_name;  // absolute path of the file being written (never packed)
  std::string archive_folder;     // absolute, no trailing '/'
  int rotate_count = 30;
};

// "<folder of base file>/<executable name without extension>.logs.archive".
std::string ArchiveFolder(const std::string& base_file_name, const std::string& exe_path);
// "<archive folder>/<log file name without folder>.zip".
std::string ArchiveName(const std::string& archive_folder, const std::string& log_file);

// Both throw std::runtime_error with a clear message on a failure that must end the pass;
// a log file is deleted only after its archive was written and closed successfully.
void ArchiveOldFiles(const ArchiveFamily& family);
void PruneArchives(const ArchiveFamily& family);

}  // namespace quillet::log
