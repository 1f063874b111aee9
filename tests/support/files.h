#pragma once
// Whole-file reads and writes and folder listings for tests. A file that cannot be read reads
// as empty; a write that fails throws (a test must not go on with a fixture it did not make).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::testing {

std::string ReadFile(const std::filesystem::path& path);

// Replaces the file's content with `content` (bytes as they are).
void WriteFile(const std::filesystem::path& path, std::string_view content);

// The names (not paths) of the entries of `folder`, sorted; empty when it cannot be read.
std::vector<std::string> ListDir(const std::filesystem::path& folder);

}  // namespace quillet::testing
