#pragma once
// The archive step of the queued log file: packs every finished file of a log family (all
// files matching the family mask except the current one) into a ZIP archive of its own in the
// archive folder, deletes each packed file once its archive is complete, then keeps only the
// newest `rotate_count` archives of the family. Runs on the writer thread only.

#include <atomic>
#include <string>

namespace quillet::log {

struct ArchiveFamily {
  std::string log_folder;         // absolute folder of the log files, no trailing '/'
  std::string name_prefix;        // e.g. "quillet_1220_" (file names are prefix + suffix + ext)
  std::string extension;          // e.g. ".log"
  std::string current_file_name;  // absolute path of the file being written (never packed)
  std::string archive_folder;     // absolute, no trailing '/'
  int rotate_count = 30;
  // True for a family with an index ("quillet_1220_"): every prefix + suffix + extension name
  // is the family's. False (no index, "quillet_"): only dated suffixes ("yyyy-mm-dd",
  // "yyyy-mm-dd_hhnnss") are, so the files and archives of indexed families sharing the
  // folder are never taken in.
  bool indexed = false;
  // When set and true, the step ends before the next file (the process is stopping).
  const std::atomic<bool>* stop = nullptr;
};

// "<folder of base file>/<executable name without extension>.logs.archive".
std::string ArchiveFolder(const std::string& base_file_name, const std::string& exe_path);
// "<archive folder>/<log file name without folder>.zip".
std::string ArchiveName(const std::string& archive_folder, const std::string& log_file);

// Packs every finished file of the family, oldest name first, each into its own archive
// (one deflated entry named like the file, stamped with its last-write time), and deletes
// the file once its archive is complete and on disk (one syncfs for the whole step). Creates the archive folder (0750, with
// parents) whenever the log folder holds anything of the family. An archive of the same name
// that holds this very file (an earlier step stopped before the delete) or that is not a
// whole zip is replaced; one that holds another file of that name is kept and the file is
// packed as "<name>.<n>.zip". A file that cannot be packed is skipped and stays for a later
// step; the others are packed. Throws std::runtime_error at the end, one line per file that
// failed (naming it and the cause), or at once when a folder cannot be read or made.
// Work files of an interrupted step ("<archive>.~work~" and six letters or digits, a regular
// file of this user) are removed; no other file is.
void ArchiveOldFiles(const ArchiveFamily& family);
// Deletes the family's archives beyond the newest `rotate_count`, by case-insensitive name
// order (oldest date first). Archives of other families are neither counted nor touched.
// Failed deletions are not reported (tried again at the next step); never throws for them.
void PruneArchives(const ArchiveFamily& family);
// The step the writer hands over after a new or rotated file: ArchiveOldFiles, then
// PruneArchives also when some file could not be packed; throws ArchiveOldFiles' failures.
void ArchiveStep(const ArchiveFamily& family);

}  // namespace quillet::log
