#include <system_error>

#include "base/program_location.h"

namespace zandrel {

std::filesystem::path ProgramLocation() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

}  // namespace zandrel
