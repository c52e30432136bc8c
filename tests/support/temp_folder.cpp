/*
 * Claims a new folder by trying random names until one can be created, and deletes the whole tree
 * in the destructor.
 */
#include "tests/support/temp_folder.h"

#include <random>
#include <stdexcept>
#include <system_error>

namespace zandrel::testing {

TempFolder::TempFolder(const std::string& prefix) {
  std::random_device random;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate = base / (prefix + std::to_string(random()));
    std::error_code error;
    // The call returns false without an error when a folder of that name exists, so the loop draws
    // another number; a real error ends it at once.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate;
      return;
    }
    if (error) throw std::runtime_error("cannot make " + candidate.string() + ": " + error.message());
  }
  throw std::runtime_error("no free name for a temporary folder under " + base.string());
}

TempFolder::~TempFolder() {
  // A file still open elsewhere keeps Windows from deleting it: what can go, goes.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace zandrel::testing
