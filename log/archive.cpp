#include "log/archive.h"

// Placeholder until the archive step lands: packs nothing.
namespace quillet::log {

std::string ArchiveFolder(const std::string& base_file_name, const std::string& exe_path) {
  (void)base_file_name;
  (void)exe_path;
  return {};
}
std::string ArchiveName(const std::string& archive_folder, const std::string& log_file) {
  return archive_folder + "/" + log_file + ".zip";
}
void ArchiveOldFiles(const ArchiveFamily&) {}
void PruneArchives(const ArchiveFamily&) {}

}  // namespace quillet::log
