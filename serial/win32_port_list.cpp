// The port list on Windows: the ports the system's lists name, each probed by an exclusive
// open, except the Bluetooth links, which an open would make connect.

#include "serial/win32_port_list.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serial/port_list.h"
#include "serial/system_error_text.h"
#include "serial/win32_port_guard.h"
#include "serial/win32_unique_handle.h"

namespace zandrel {

namespace {

// The highest port number of the NT family, for the names no list gives.
constexpr int kHighestPort = 256;

// The name CreateFile takes for port n: from 10 on only the device-namespace form
// reaches it.
std::string PortName(int n) { return (n <= 9 ? "COM" : "\\\\.\\COM") + std::to_string(n); }

// n of "COMn" (any case, "\\.\" before it allowed); 0 for any other name.
int PortNumber(std::string name) {
  if (name.rfind("\\\\.\\", 0) == 0) name.erase(0, 4);
  if (name.size() < 4 || _strnicmp(name.c_str(), "COM", 3) != 0 || name[3] == '0' || name.size() > 3 + 6) return 0;
  int n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

TComErrorInfo ErrorOf(DWORD code) { return {static_cast<int>(code), SystemErrorText(static_cast<int>(code))}; }

// Fails when the device is missing or held by anyone, this process included: no sharing
// (and, where the system does not refuse a held port, the guard of an opening).
TComErrorInfo OpenExclusively(const std::string& name) {
  if (PortGuard::IsHeld(name)) return ErrorOf(ERROR_ACCESS_DENIED);
  const UniqueHandle port(
      CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  return port ? TComErrorInfo{} : ErrorOf(GetLastError());
}

// HARDWARE\DEVICEMAP\SERIALCOMM: a value per serial device, named after the kernel
// device, holding its COM name.
void AddSerialComm(std::vector<Win32ListedPort>& ports) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  for (DWORD i = 0;; ++i) {
    char device[512];
    char name[256];
    DWORD device_size = sizeof device;
    DWORD name_size = sizeof name - 1;
    DWORD type = 0;
    const LONG r =
        RegEnumValueA(key, i, device, &device_size, nullptr, &type, reinterpret_cast<BYTE*>(name), &name_size);
    if (r == ERROR_MORE_DATA) continue;  // not a COM name of ours
    if (r != ERROR_SUCCESS) break;
    if (type != REG_SZ) continue;
    name[std::min<DWORD>(name_size, sizeof name - 1)] = '\0';
    ports.push_back({name, device});
  }
  RegCloseKey(key);
}

// The COM names among the DOS device names, each with its first target.
void AddDosDevices(std::vector<Win32ListedPort>& ports) {
  std::vector<char> names(64 * 1024);
  for (;;) {
    if (QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size())) != 0) break;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= 16 * 1024 * 1024) return;
    names.resize(names.size() * 2);
  }
  for (const char* name = names.data(); *name; name += std::strlen(name) + 1) {
    if (PortNumber(name) == 0) continue;
    char target[1024];
    const bool known = QueryDosDeviceA(name, target, sizeof target) != 0;
    ports.push_back({name, known ? target : ""});
  }
}

bool IsWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

Win32PortSources Win32PortSources::System() {
  Win32PortSources sources;
  sources.listed = [] {
    std::vector<Win32ListedPort> ports;
    AddSerialComm(ports);
    AddDosDevices(ports);
    return ports;
  };
  sources.maps_unlisted_ports = IsWine;
  sources.probe = OpenExclusively;
  return sources;
}

bool IsBluetoothDevice(const std::string& device) {
  std::string lower = device;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("\\device\\bth") != std::string::npos;
}

namespace {

// Opens made at once, each on a thread of its own, in waves of this many.
constexpr std::size_t kProbeWave = 32;

// The results of probing `names` (Probe's, in order), the opens made side by side: a
// driver that takes long to open (or never ends the open) holds up the list at most
// `limit` per wave, and its port is left out as not answering. Its open goes on by itself,
// on a thread that holds all it needs.
std::vector<TComErrorInfo> ProbeAll(const std::function<TComErrorInfo(const std::string&)>& probe,
                                    const std::vector<std::string>& names, std::chrono::milliseconds limit) {
  std::vector<TComErrorInfo> results(names.size());
  for (std::size_t first = 0; first < names.size(); first += kProbeWave) {
    const std::size_t count = std::min(kProbeWave, names.size() - first);
    struct Wave {
      std::mutex lock;
      std::condition_variable done;
      std::vector<std::optional<TComErrorInfo>> results;
      std::size_t left = 0;
    };
    auto wave = std::make_shared<Wave>();
    wave->results.resize(count);
    wave->left = count;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = names[first + i];
      try {
        std::thread([wave, probe, name, i] {
          const TComErrorInfo result = probe(name);
          std::lock_guard lock(wave->lock);
          wave->results[i] = result;
          --wave->left;
          wave->done.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: this one is opened here.
        const TComErrorInfo result = probe(name);
        std::lock_guard lock(wave->lock);
        wave->results[i] = result;
        --wave->left;
      }
    }
    std::unique_lock lock(wave->lock);
    wave->done.wait_for(lock, limit, [&] { return wave->left == 0; });
    for (std::size_t i = 0; i < count; ++i) {
      results[first + i] = wave->results[i]
                               ? *wave->results[i]
                               : TComErrorInfo{ERROR_TIMEOUT, "the driver did not answer the open within " +
                                                                  std::to_string(limit.count() / 1000) + " s"};
    }
  }
  return results;
}

}  // namespace

PortScan ScanComPorts(const Win32PortSources& sources) {
  // Each port once, in ascending number; a Bluetooth link by either list is one.
  std::map<int, bool> listed;  // number -> Bluetooth
  for (const Win32ListedPort& port : sources.listed()) {
    const int n = PortNumber(port.name);
    if (n == 0) continue;
    listed[n] = listed[n] || IsBluetoothDevice(port.device);
  }
  PortScan scan;
  std::vector<std::string> probed;
  for (const auto& [n, bluetooth] : listed) {
    if (bluetooth)
      scan.skipped.push_back({PortName(n), PortSkip::Bluetooth, 0, {}, {}});
    else
      probed.push_back(PortName(n));
  }
  const std::vector<TComErrorInfo> results = ProbeAll(sources.probe, probed, sources.probe_limit);
  for (std::size_t i = 0; i < probed.size(); ++i) {
    if (results[i].code == 0)
      scan.ports.push_back(probed[i]);
    else
      scan.skipped.push_back({probed[i], PortSkip::Unavailable, results[i].code, results[i].text, {}});
  }
  std::sort(scan.skipped.begin(), scan.skipped.end(),
            [](const SkippedPort& a, const SkippedPort& b) { return PortNumber(a.name) < PortNumber(b.name); });
  // Only where the system lists no port at all: a port that Windows has lists it.
  if (listed.empty() && sources.maps_unlisted_ports()) {
    std::vector<std::string> unlisted;
    for (int n = 1; n <= kHighestPort; ++n)
      if (listed.count(n) == 0) unlisted.push_back(PortName(n));
    const std::vector<TComErrorInfo> opened = ProbeAll(sources.probe, unlisted, sources.probe_limit);
    for (std::size_t i = 0; i < unlisted.size(); ++i)
      if (opened[i].code == 0) scan.ports.push_back(unlisted[i]);
    std::sort(scan.ports.begin(), scan.ports.end(), NaturalLess);
  }
  return scan;
}

void ListComPorts(std::vector<std::string>& Strings, const std::vector<std::string>& candidates) {
  std::vector<std::string> sorted = candidates;
  std::stable_sort(sorted.begin(), sorted.end(), NaturalLess);
  for (const auto& name : sorted)
    if (OpenExclusively(name).code == 0) Strings.push_back(name);
}

void ListComPorts(std::vector<std::string>& Strings) {
  const PortScan scan = ScanComPorts();
  Strings.insert(Strings.end(), scan.ports.begin(), scan.ports.end());
}

PortScan ScanComPorts() { return ScanComPorts(Win32PortSources::System()); }

std::string ExamplePortName() { return "COM3"; }

// Windows writes no kernel messages to a serial line.
bool IsSystemConsole(const std::string&) { return false; }

}  // namespace zandrel
