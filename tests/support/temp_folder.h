#pragma once

// A fresh folder under the system's temporary folder, removed with all it holds when the
// object goes.

#include <filesystem>
#include <string>

namespace zandrel::testing {

class TempFolder {
 public:
  // The folder's name is `prefix` and a random number; throws std::runtime_error when no
  // folder could be made.
  explicit TempFolder(const std::string& prefix = "zandrel-test-");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace zandrel::testing
