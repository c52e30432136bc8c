// What Windows tells of a serial port: the kernel device behind its COM name. Devices
// have no owning group; a port that another program has open gives "access denied".

#include <windows.h>

#include <string>

#include "cli/port_info.h"

namespace zandrel::cli {
namespace {

// "COM5" of "COM5", "\\.\COM5" or "com5:".
std::string DosName(std::string port) {
  if (port.rfind("\\\\.\\", 0) == 0) port.erase(0, 4);
  if (!port.empty() && port.back() == ':') port.pop_back();
  return port;
}

}  // namespace

PortInfo DescribePort(const std::string& device_path, const std::string&) {
  PortInfo info;
  info.path = device_path;
  // The kernel device the name stands for: \Device\Serial0 for a port on the board,
  // \Device\VCP0 (FTDI), \Device\ProlificSerial0 and the like for USB adapters.
  char target[1024];
  if (QueryDosDeviceA(DosName(device_path).c_str(), target, sizeof target) != 0) {
    std::string device = target;
    if (device.rfind("\\Device\\", 0) == 0) device.erase(0, 8);
    info.driver = device;
  }
  return info;
}

std::string DeviceGroup(const std::string&) { return {}; }

PortOpenFailure ExaminePortOpenError(int error, const std::string&) {
  PortOpenFailure failure;
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      // A COM port opens for one program at a time; the system does not say which.
      failure.kind = PortOpenFailure::Kind::Held;
      failure.unknown_holder_note = "close it there (a terminal program, or another uploader), then try again.";
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
      failure.kind = PortOpenFailure::Kind::Missing;
      failure.missing_note =
          "Check Device Manager, under \"Ports (COM & LPT)\", for the name the adapter was given, or run "
          "\"zandrel-cli ports\".";
      break;
    default:
      break;
  }
  return failure;
}

}  // namespace zandrel::cli
