/*
 * Whole-file helpers for tests: ReadFile and WriteFile move raw bytes with no newline translation,
 * and ListDir returns the entry names of a folder in sorted order.
 */
#include "tests/support/files.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace quillet::testing {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // Streams the whole file buffer in one insertion; if the file did not open, nothing is inserted
  // and the result is an empty string.
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes, so a write error that only shows up at flush time still sets the state
  // checked next.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> ListDir(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code forms do not throw: an unreadable folder ends the loop and yields the names
  // gathered so far.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  // Sorted because directory order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quillet::testing
