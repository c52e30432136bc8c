// The FTDI latency timer on Windows. FTDI's driver keeps it as the DWORD "LatencyTimer"
// (1 to 255 ms, 16 when absent) in the port's "Device Parameters" key, the device key the
// device manager opens for the port (where "PortName" names it), and applies it when the
// port is opened. Anyone may read it; only an administrator may write it, so the program
// writes it through an elevated zandrel-cli that stores that one value of that one port.
//
// The port is found among the present devices of the Ports class by its PortName, never
// by a path built from what the caller gave: a name that no present port has reaches no
// key at all.

#include "serial/win32_adapter_latency.h"

#include <windows.h>
// After windows.h:
#include <devguid.h>
#include <setupapi.h>
#include <shellapi.h>

#include <cctype>
#include <mutex>
#include <optional>
#include <string>

#include "serial/adapter_latency.h"
#include "serial/system_error_text.h"

namespace zandrel {

namespace {

constexpr const char* kValueName = "LatencyTimer";

std::mutex& CallsLock() {
  static std::mutex lock;
  return lock;
}
Win32LatencyCalls& CallsInUse() {
  static Win32LatencyCalls calls;
  return calls;
}
Win32LatencyCalls Calls() {
  std::lock_guard lock(CallsLock());
  return CallsInUse();
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "COM12" of "COM12", "\\.\COM12", "com12" or "COM12:"; empty for anything that is not a
// COM name (COM and 1 to 3 digits, no leading zero).
std::string ComName(std::string port) {
  if (port.rfind("\\\\.\\", 0) == 0) port.erase(0, 4);
  if (!port.empty() && port.back() == ':') port.pop_back();
  port = Upper(port);
  if (port.size() < 4 || port.size() > 6 || port.compare(0, 3, "COM") != 0 || port[3] == '0') return {};
  for (std::size_t i = 3; i < port.size(); ++i)
    if (port[i] < '0' || port[i] > '9') return {};
  return port;
}

std::string Property(const Win32LatencyCalls& calls, HDEVINFO devices, SP_DEVINFO_DATA& device, DWORD property) {
  char buffer[1024];
  DWORD type = 0;
  if (!calls.get_device_property(devices, &device, property, &type, reinterpret_cast<BYTE*>(buffer), sizeof buffer - 1,
                                 nullptr)) {
    return {};
  }
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

// FTDI's virtual COM port: its devices hang below FTDI's bus driver (hardware ids
// "FTDIBUS\COMPORT&VID_0403&PID_6001"), its port driver is the service FTSER2K.
bool IsFtdi(const Win32LatencyCalls& calls, HDEVINFO devices, SP_DEVINFO_DATA& device) {
  if (Upper(Property(calls, devices, device, SPDRP_HARDWAREID)).rfind("FTDIBUS\\", 0) == 0) return true;
  return Upper(Property(calls, devices, device, SPDRP_SERVICE)) == "FTSER2K";
}

// The present port whose device key names it `name` (a COM name): its key opened with
// `access`, and whether it is an FTDI port. No key when there is no such port.
struct FoundPort {
  HKEY key = nullptr;
  bool ftdi = false;
};

FoundPort FindPort(const Win32LatencyCalls& calls, const std::string& name, REGSAM access) {
  FoundPort found;
  const HDEVINFO devices = calls.get_class_devs(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (devices == INVALID_HANDLE_VALUE) return found;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; calls.enum_device_info(devices, i, &device); ++i) {
    // Read first, to find the port; only its own key is opened for writing.
    const HKEY key = calls.open_device_key(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE || key == nullptr) continue;
    char port_name[64];
    DWORD size = sizeof port_name - 1;
    DWORD type = 0;
    const bool named = calls.query_value(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(port_name), &size) ==
                           ERROR_SUCCESS &&
                       type == REG_SZ;
    calls.close_key(key);
    if (!named) continue;
    port_name[size < sizeof port_name ? size : sizeof port_name - 1] = '\0';
    if (ComName(port_name) != name) continue;
    found.ftdi = IsFtdi(calls, devices, device);
    if (found.ftdi) {
      const HKEY opened = calls.open_device_key(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, access);
      found.key = opened == INVALID_HANDLE_VALUE ? nullptr : opened;
    }
    break;
  }
  calls.destroy_device_list(devices);
  return found;
}

std::optional<DWORD> StoredTimer(const Win32LatencyCalls& calls, HKEY key) {
  DWORD value = 0, size = sizeof value, type = 0;
  if (calls.query_value(key, kValueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// How long the elevated helper gets to store the value once the user said yes.
constexpr DWORD kHelperLimitMs = 60000;

}  // namespace

void UseWin32LatencyCalls(const Win32LatencyCalls& calls) {
  std::lock_guard lock(CallsLock());
  CallsInUse() = calls;
}

std::wstring LatencyCommandLine(const std::string& Port, unsigned ms) {
  return L"set-latency --port " + Wide(ComName(Port)) + L" --ms " + std::to_wstring(ms);
}

bool AdapterLatencyIsStored() { return true; }

TAdapterLatency ReadAdapterLatency(const std::string& Port) {
  TAdapterLatency latency;
  const std::string name = ComName(Port);
  if (name.empty()) return latency;
  const Win32LatencyCalls calls = Calls();
  const FoundPort port = FindPort(calls, name, KEY_QUERY_VALUE);
  if (!port.ftdi) return latency;
  latency.applies = true;
  latency.timer_ms = kLatencyTimerDefault;
  if (port.key == nullptr) return latency;
  if (const std::optional<DWORD> stored = StoredTimer(calls, port.key)) {
    latency.stored = true;
    latency.timer_ms = *stored;
  }
  calls.close_key(port.key);
  return latency;
}

TComErrorInfo StoreAdapterLatency(const std::string& Port, std::uint32_t ms) {
  if (ms < kLatencyTimerMin || ms > kLatencyTimerMax) {
    return {ERROR_INVALID_PARAMETER, "the latency timer must be " + std::to_string(kLatencyTimerMin) + " to " +
                                         std::to_string(kLatencyTimerMax) + " ms, not " + std::to_string(ms)};
  }
  const std::string name = ComName(Port);
  if (name.empty()) return {ERROR_INVALID_PARAMETER, "\"" + Port + "\" is not a COM port's name"};
  const Win32LatencyCalls calls = Calls();
  const FoundPort port = FindPort(calls, name, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (!port.ftdi) return {ERROR_FILE_NOT_FOUND, "no FTDI adapter is present as " + name};
  if (port.key == nullptr) {
    const int code = ERROR_ACCESS_DENIED;
    return {code, "cannot change the settings of " + name + ": " + SystemErrorText(code)};
  }
  const DWORD value = ms;
  const LONG set =
      calls.set_value(port.key, kValueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  const std::optional<DWORD> stored = set == ERROR_SUCCESS ? StoredTimer(calls, port.key) : std::nullopt;
  calls.close_key(port.key);
  if (set != ERROR_SUCCESS) {
    return {static_cast<int>(set),
            "cannot store the latency timer of " + name + ": " + SystemErrorText(static_cast<int>(set))};
  }
  if (stored != value)
    return {ERROR_GEN_FAILURE, "the latency timer of " + name + " did not keep " + std::to_string(ms) + " ms"};
  return {};
}

TComErrorInfo StoreAdapterLatencyElevated(const std::string& program, const std::string& Port, std::uint32_t ms) {
  const std::string name = ComName(Port);
  if (name.empty()) return {ERROR_INVALID_PARAMETER, "\"" + Port + "\" is not a COM port's name"};
  const std::wstring wide_program = Wide(program);
  const std::wstring parameters = LatencyCommandLine(name, ms);
  SHELLEXECUTEINFOW run{};
  run.cbSize = sizeof run;
  run.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  run.lpVerb = L"runas";
  run.lpFile = wide_program.c_str();
  run.lpParameters = parameters.c_str();
  run.nShow = SW_HIDE;
  if (!Calls().ShellExecuteEx(&run)) {
    const int code = static_cast<int>(GetLastError());
    if (code == ERROR_CANCELLED) return {code, "administrator's rights were not given"};
    return {code, "cannot run " + program + " as administrator: " + SystemErrorText(code)};
  }
  if (run.hProcess == nullptr) return {ERROR_GEN_FAILURE, "cannot follow " + program + " as administrator"};
  const DWORD waited = WaitForSingleObject(run.hProcess, kHelperLimitMs);
  DWORD exit_code = 1;
  const bool ended = waited == WAIT_OBJECT_0 && GetExitCodeProcess(run.hProcess, &exit_code);
  CloseHandle(run.hProcess);
  if (!ended) return {ERROR_TIMEOUT, program + " as administrator did not end"};
  if (exit_code != 0) return {ERROR_GEN_FAILURE, "the latency timer of " + name + " was not stored"};
  // What the driver will apply: read back without rights.
  const TAdapterLatency now = ReadAdapterLatency(name);
  if (!now.applies || now.timer_ms != ms)
    return {ERROR_GEN_FAILURE, "the latency timer of " + name + " did not keep " + std::to_string(ms) + " ms"};
  return {};
}

std::string LatencyHelperProgram() {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  std::wstring own(path, n);
  const auto slash = own.find_last_of(L"\\/");
  const std::wstring helper = (slash == std::wstring::npos ? L"" : own.substr(0, slash + 1)) + L"zandrel-cli.exe";
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, helper.data(), static_cast<int>(helper.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, helper.data(), static_cast<int>(helper.size()), text.data(), size, nullptr, nullptr);
  return text;
}

}  // namespace zandrel
