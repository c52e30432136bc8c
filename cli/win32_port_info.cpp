// What Windows tells of a serial port: from the device manager (SetupAPI), the port's
// friendly name, maker, driver service and USB ids; else the kernel device behind its COM
// name. Devices have no owning group; a port that another program has open gives
// "access denied".

#include <windows.h>
// After windows.h:
#include <devguid.h>
#include <setupapi.h>

#include <cctype>
#include <string>

#include "cli/port_info.h"
#include "serial/adapter_latency.h"

namespace zandrel::cli {
namespace {

// "COM5" of "COM5", "\\.\COM5" or "com5:".
std::string DosName(std::string port) {
  if (port.rfind("\\\\.\\", 0) == 0) port.erase(0, 4);
  if (!port.empty() && port.back() == ':') port.pop_back();
  return port;
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A text property of a device; empty when it has none. A list (the hardware ids) comes
// as its first entry.
std::string Property(HDEVINFO devices, SP_DEVINFO_DATA& device, DWORD property) {
  char buffer[1024];
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyA(devices, &device, property, &type, reinterpret_cast<BYTE*>(buffer),
                                         sizeof buffer - 1, nullptr)) {
    return {};
  }
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

// "0403" of "...VID_0403&PID_6001..." for key "VID_".
std::string IdAfter(const std::string& hardware_id, const char* key) {
  std::string upper = hardware_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto at = upper.find(key);
  if (at == std::string::npos || at + 4 + 4 > upper.size()) return {};
  return upper.substr(at + 4, 4);
}

// Fills `info` from the device manager's entry for the port named `name` (its
// "PortName"); false when there is none (a port mapped by hand, say).
bool DescribeFromDeviceManager(const std::string& name, PortInfo& info) {
  const HDEVINFO devices = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (devices == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(devices, i, &device); ++i) {
    const HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    char port_name[64];
    DWORD size = sizeof port_name - 1;
    DWORD type = 0;
    const bool named =
        RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(port_name), &size) == ERROR_SUCCESS &&
        type == REG_SZ;
    RegCloseKey(key);
    if (!named) continue;
    port_name[size < sizeof port_name ? size : sizeof port_name - 1] = '\0';
    if (!SameName(port_name, name)) continue;
    found = true;
    info.driver = Property(devices, device, SPDRP_SERVICE);
    info.manufacturer = Property(devices, device, SPDRP_MFG);
    info.product = Property(devices, device, SPDRP_FRIENDLYNAME);
    const std::string hardware_id = Property(devices, device, SPDRP_HARDWAREID);
    info.usb_vendor = IdAfter(hardware_id, "VID_");
    info.usb_product = IdAfter(hardware_id, "PID_");
  }
  SetupDiDestroyDeviceInfoList(devices);
  return found;
}

}  // namespace

PortInfo DescribePort(const std::string& device_path, const std::string&) {
  PortInfo info;
  info.path = device_path;
  if (const TAdapterLatency latency = ReadAdapterLatency(device_path); latency.applies)
    info.latency_timer_ms = latency.timer_ms;
  if (DescribeFromDeviceManager(DosName(device_path), info) && !info.driver.empty()) return info;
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
