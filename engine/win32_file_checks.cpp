// Which files a run may write on Windows: no device, the run's own port among them; NUL,
// which takes everything and keeps nothing, is as good as a file.

#include "engine/file_checks.h"

namespace zandrel {

std::optional<std::string> RefuseOutputFile(const std::string& name, const std::string& verb) {
  if (const auto device = WindowsDeviceName(name)) {
    if (*device == "NUL") return std::nullopt;
    return "I/O error: cannot " + verb + " " + name + ": it is the device " + *device + ", not a file";
  }
  return RefuseNonRegularFile(name, verb);
}

OutputOpeningGuard::OutputOpeningGuard(const std::string&) {}
OutputOpeningGuard::~OutputOpeningGuard() = default;

bool IsNullDevice(const std::string& name) { return WindowsDeviceName(name) == "NUL"; }

}  // namespace zandrel
