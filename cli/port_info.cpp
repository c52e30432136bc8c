#include "cli/port_info.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/port_access_advice.h"
#include "serial/port_list.h"

namespace zandrel::cli {

std::vector<std::string> LinksToDevice(const std::string& device_path, const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code error;
  // Both sides are resolved to their final target before they are compared, so a relative link and
  // a chain of links still match the device.
  const fs::path device = fs::canonical(device_path, error);
  if (error) return names;
  // A folder that cannot be opened sets the error and yields the end iterator, so the list stays
  // empty.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    // A separate error code, so that a dangling link skips only its own entry.
    std::error_code entry_error;
    const fs::path target = fs::canonical(entry.path(), entry_error);
    if (entry_error || target != device) continue;
    const std::string name = entry.path().string();
    if (name != device_path) names.push_back(name);
  }
  std::sort(names.begin(), names.end(), NaturalLess);
  return names;
}

std::string FormatPortInfo(const PortInfo& info) {
  std::string line = info.path;
  line += "  driver " + (info.driver.empty() ? std::string("-") : info.driver);
  if (!info.usb_vendor.empty()) line += "  usb " + info.usb_vendor + ":" + info.usb_product;
  if (!info.serial.empty()) line += "  serial " + info.serial;
  std::string words = info.manufacturer;
  if (!info.product.empty()) words += (words.empty() ? "" : " ") + info.product;
  if (!words.empty()) line += "  (" + words + ")";
  if (info.latency_timer_ms != 0) line += "  latency timer " + std::to_string(info.latency_timer_ms) + " ms";
  return line;
}

std::string PortOpenHint(int error, const std::string& port, const std::string& reason) {
  const PortOpenFailure failure = ExaminePortOpenError(error, port);
  switch (failure.kind) {
    case PortOpenFailure::Kind::NotAllowed:
      return PortAccessHint(port, failure.group);
    case PortOpenFailure::Kind::Held: {
      if (const auto named = reason.find(kHeldOpenBy); named != std::string::npos) {
        const bool several = reason.find(", process ", named) != std::string::npos;
        return "Hint: close " + port +
               (several ? " in the programs named above, or end them" : " in the program named above, or end it") +
               ", then try again.";
      }
      // The open's own words say what it probably is.
      if (reason.find(kUnseenHolder) != std::string::npos) return {};
      if (failure.held_by.empty()) {
        return "Hint: another program holds " + port + " open; " + failure.unknown_holder_note;
      }
      return "Hint: " + port + " is " + failure.held_by + (failure.holder_count == 1 ? "; end it" : "; end them") +
             ", then try again.";
    }
    case PortOpenFailure::Kind::Missing:
      return "Hint: there is no port " + port + ". " + failure.missing_note;
    case PortOpenFailure::Kind::NotASerialPort:
      return "Hint: " + port + " is not a serial port.";
    case PortOpenFailure::Kind::Other:
      break;
  }
  return {};
}

}  // namespace zandrel::cli
