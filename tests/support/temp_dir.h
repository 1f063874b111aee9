#pragma once
// A fresh folder for one test under the system's temporary folder ($TMPDIR, else /tmp),
// removed with everything in it when the owner goes.

#include <filesystem>
#include <string>
#include <string_view>

namespace quillet::testing {

class TempDir {
 public:
  // Makes "<temp>/<prefix>_XXXXXX"; throws std::runtime_error when it cannot.
  explicit TempDir(std::string_view prefix = "quillet_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace quillet::testing
