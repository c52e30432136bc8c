// The port list on Windows: the names COM1 to COM256, each probed by an exclusive open.

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "serial/port_list.h"
#include "serial/win32_port_guard.h"
#include "serial/win32_unique_handle.h"

namespace zandrel {

namespace {

// Every system of the NT family takes port numbers up to 256. (The 95 family, which
// stopped at 9, runs nothing that this program builds for.)
constexpr int kHighestPort = 256;

// The name CreateFile takes for port n: from 10 on only the device-namespace form
// reaches it.
std::string PortName(int n) { return (n <= 9 ? "COM" : "\\\\.\\COM") + std::to_string(n); }

// Fails when the device is missing or held by anyone, this process included: no sharing
// (and, where the system does not refuse a held port, the guard of an opening).
bool CanOpenExclusively(const std::string& name) {
  if (PortGuard::IsHeld(name)) return false;
  const UniqueHandle port(
      CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  return static_cast<bool>(port);
}

}  // namespace

void ListComPorts(std::vector<std::string>& Strings, const std::vector<std::string>& Candidates) {
  std::vector<std::string> sorted = Candidates;
  std::stable_sort(sorted.begin(), sorted.end(), NaturalLess);
  for (const auto& name : sorted)
    if (CanOpenExclusively(name)) Strings.push_back(name);
}

void ListComPorts(std::vector<std::string>& Strings) {
  std::vector<std::string> names;
  for (int n = 1; n <= kHighestPort; ++n) names.push_back(PortName(n));
  ListComPorts(Strings, names);
}

PortScan ScanComPorts() {
  // The ports that open. Windows has no console on a COM port and no per-user access to
  // one, and the only refusal it gives an existing name, "access denied", comes alike for
  // a port another program holds and for a name linked to something that is no port; so
  // no port is reported as left out, with a reason that could be wrong.
  PortScan scan;
  ListComPorts(scan.Ports);
  return scan;
}

}  // namespace zandrel
