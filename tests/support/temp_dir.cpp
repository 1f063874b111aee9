/*
 * Creates a unique folder under the system temporary folder with mkdtemp and removes it
 * recursively when the object is destroyed.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "common/errno_text.h"

namespace quillet::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so pattern then holds the path it created.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(ErrnoMessage("mkdtemp " + pattern, errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are ignored so that the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace quillet::testing
