#include "serial/win32_port_guard.h"

#include <windows.h>

#include <cctype>

namespace zandrel {
namespace {

// One name per device: without the device-namespace prefix, in capitals, and with no
// backslash (which would name a namespace).
std::string GuardName(const std::string& port) {
  std::string name = port.rfind("\\\\.\\", 0) == 0 ? port.substr(4) : port;
  for (char& c : name) c = c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "Local\\zandrel-serial-port-" + name;
}

}  // namespace

bool PortGuard::Take(const std::string& PortName) {
  UniqueHandle mutex(CreateMutexA(nullptr, FALSE, GuardName(PortName).c_str()));
  if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS) return false;
  mutex_ = std::move(mutex);
  return true;
}

bool PortGuard::IsHeld(const std::string& PortName) {
  const UniqueHandle mutex(OpenMutexA(SYNCHRONIZE, FALSE, GuardName(PortName).c_str()));
  return static_cast<bool>(mutex);
}

}  // namespace zandrel
