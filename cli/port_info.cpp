#include "cli/port_info.h"

#include <cerrno>

namespace zandrel::cli {
namespace {

// The group that serial ports belong to on most systems, named when the device's own
// group cannot be read.
constexpr const char* kUsualSerialGroup = "dialout";

}  // namespace

std::string FormatPortInfo(const PortInfo& info) {
  std::string line = info.path;
  line += "  driver " + (info.driver.empty() ? std::string("-") : info.driver);
  if (!info.usb_vendor.empty()) line += "  usb " + info.usb_vendor + ":" + info.usb_product;
  if (!info.serial.empty()) line += "  serial " + info.serial;
  std::string words = info.manufacturer;
  if (!info.product.empty()) words += (words.empty() ? "" : " ") + info.product;
  if (!words.empty()) line += "  (" + words + ")";
  return line;
}

std::string PortOpenHint(int error, const std::string& port, const std::string& reason) {
  if (error == EACCES || error == EPERM) {
    std::string group = DeviceGroup(port);
    if (group.empty()) group = kUsualSerialGroup;
    return "Hint: your user may not open " + port + ". Serial ports belong to the group " + group +
           "; join it with \"sudo usermod -aG " + group + " $USER\", then log out and in again.";
  }
  if (error == EBUSY || error == EAGAIN || error == EWOULDBLOCK) {
    if (const auto named = reason.find(kHeldOpenBy); named != std::string::npos) {
      const bool several = reason.find(", process ", named) != std::string::npos;
      return "Hint: close " + port +
             (several ? " in the programs named above, or end them" : " in the program named above, or end it") +
             ", then try again.";
    }
    const auto holders = PortHolders(port);
    if (holders.empty()) {
      return "Hint: another program holds " + port +
             " open; /proc does not tell which (it may belong to another user).";
    }
    return "Hint: " + port + " is " + HeldOpenBy(holders) + (holders.size() == 1 ? "; end it" : "; end them") +
           ", then try again.";
  }
  return {};
}

}  // namespace zandrel::cli
