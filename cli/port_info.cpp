#include "cli/port_info.h"

namespace zandrel::cli {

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
  const PortOpenFailure failure = ExaminePortOpenError(error, port);
  switch (failure.kind) {
    case PortOpenFailure::Kind::NotAllowed: {
      const std::string& group = failure.group;
      if (!failure.privileged_group_note.empty()) {
        return "Hint: your user may not open " + port + ", which belongs to the group " + group + ". " +
               failure.privileged_group_note;
      }
      return "Hint: your user may not open " + port + ". Serial ports belong to the group " + group +
             "; join it with \"sudo usermod -aG " + group + " $USER\", then log out and in again.";
    }
    case PortOpenFailure::Kind::Held: {
      if (const auto named = reason.find(kHeldOpenBy); named != std::string::npos) {
        const bool several = reason.find(", process ", named) != std::string::npos;
        return "Hint: close " + port +
               (several ? " in the programs named above, or end them" : " in the program named above, or end it") +
               ", then try again.";
      }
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
