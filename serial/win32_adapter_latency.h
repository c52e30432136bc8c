#pragma once

// The calls behind the FTDI latency timer on Windows, in one table so that a test can give
// a registry and a device manager of its own (and an elevation that is refused or runs in
// the test), without an adapter or an administrator.

#include <windows.h>
// After windows.h:
#include <setupapi.h>
#include <shellapi.h>

#include <string>

namespace zandrel {

struct Win32LatencyCalls {
  decltype(&::SetupDiGetClassDevsA) get_class_devs = ::SetupDiGetClassDevsA;
  decltype(&::SetupDiEnumDeviceInfo) enum_device_info = ::SetupDiEnumDeviceInfo;
  decltype(&::SetupDiGetDeviceRegistryPropertyA) get_device_property = ::SetupDiGetDeviceRegistryPropertyA;
  decltype(&::SetupDiOpenDevRegKey) open_device_key = ::SetupDiOpenDevRegKey;
  decltype(&::SetupDiDestroyDeviceInfoList) destroy_device_list = ::SetupDiDestroyDeviceInfoList;
  decltype(&::RegQueryValueExA) query_value = ::RegQueryValueExA;
  decltype(&::RegSetValueExA) set_value = ::RegSetValueExA;
  decltype(&::RegCloseKey) close_key = ::RegCloseKey;
  decltype(&::ShellExecuteExW) ShellExecuteEx = ::ShellExecuteExW;
};

// The table that later calls use; the system's until a test gives its own, and again when
// it gives back Win32LatencyCalls{}.
void UseWin32LatencyCalls(const Win32LatencyCalls& calls);

// The command line that the elevated zandrel-cli runs with: "set-latency --port COM3 --ms 1".
std::wstring LatencyCommandLine(const std::string& Port, unsigned ms);

}  // namespace zandrel
