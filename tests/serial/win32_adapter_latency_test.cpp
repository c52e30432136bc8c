// The FTDI latency timer on Windows over a device manager and registry of the test's own
// (the calls' table replaced): the timer is read from the port's device key, where FTDI's
// driver keeps it; the writer stores that one value of that one present FTDI port and
// refuses anything else before it touches the registry; the elevation that the user
// refuses leaves everything as it was.

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h:
#include <devguid.h>
#include <setupapi.h>
#include <shellapi.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "engine/latency_cost.h"
#include "serial/adapter_latency.h"
#include "serial/win32_adapter_latency.h"

namespace zandrel {
namespace {

// A present device of the Ports class, as the device manager shows it.
struct FakePort {
  std::string port_name;
  std::string hardware_id;  // the first of its hardware ids
  std::string service;
  std::optional<DWORD> latency;  // "LatencyTimer" in its device key
};

struct FakeRegistry {
  std::vector<FakePort> ports;
  bool elevated = false;  // a key may be opened for writing
  int open_keys = 0;
  struct Write {
    std::size_t port;
    std::string name;
    DWORD type;
    std::vector<BYTE> data;
  };
  std::vector<Write> writes;
  std::vector<REGSAM> accesses;  // of every key opened
  int class_lists = 0;

  // For the elevation: what it was asked to run, and whether the user says yes.
  bool user_agrees = false;
  std::wstring verb, file, parameters;
};
FakeRegistry* registry = nullptr;

HDEVINFO const kDevices = reinterpret_cast<HDEVINFO>(0x5150);
constexpr std::uintptr_t kKeyBase = 0x7000;

std::size_t PortOf(HKEY key) { return reinterpret_cast<std::uintptr_t>(key) - kKeyBase; }

HDEVINFO WINAPI FakeClassDevs(const GUID* guid, PCSTR, HWND, DWORD flags) {
  EXPECT_TRUE(IsEqualGUID(*guid, GUID_DEVCLASS_PORTS));
  EXPECT_TRUE(flags & DIGCF_PRESENT);
  ++registry->class_lists;
  return kDevices;
}
BOOL WINAPI FakeEnum(HDEVINFO devices, DWORD index, PSP_DEVINFO_DATA data) {
  EXPECT_EQ(devices, kDevices);
  if (index >= registry->ports.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->DevInst = index;
  return TRUE;
}
BOOL WINAPI FakeProperty(HDEVINFO, PSP_DEVINFO_DATA data, DWORD property, PDWORD type, PBYTE buffer, DWORD size,
                         PDWORD) {
  const FakePort& port = registry->ports.at(data->DevInst);
  std::string text;
  if (property == SPDRP_HARDWAREID) {
    text = port.hardware_id;
    *type = REG_MULTI_SZ;
  } else if (property == SPDRP_SERVICE) {
    text = port.service;
    *type = REG_SZ;
  }
  if (text.empty() || text.size() + 2 > size) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  buffer[text.size() + 1] = 0;
  return TRUE;
}
// As documented: INVALID_HANDLE_VALUE on failure; writing needs an administrator.
HKEY WINAPI FakeOpenKey(HDEVINFO, PSP_DEVINFO_DATA data, DWORD scope, DWORD, DWORD type, REGSAM access) {
  EXPECT_EQ(scope, static_cast<DWORD>(DICS_FLAG_GLOBAL));
  EXPECT_EQ(type, static_cast<DWORD>(DIREG_DEV));
  registry->accesses.push_back(access);
  if ((access & KEY_SET_VALUE) && !registry->elevated) {
    SetLastError(ERROR_ACCESS_DENIED);
    return static_cast<HKEY>(INVALID_HANDLE_VALUE);
  }
  ++registry->open_keys;
  return reinterpret_cast<HKEY>(kKeyBase + data->DevInst);
}
BOOL WINAPI FakeDestroy(HDEVINFO devices) {
  EXPECT_EQ(devices, kDevices);
  return TRUE;
}
LONG WINAPI FakeQuery(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  const FakePort& port = registry->ports.at(PortOf(key));
  if (std::string(name) == "PortName") {
    if (*size < port.port_name.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(data, port.port_name.c_str(), port.port_name.size() + 1);
    *size = static_cast<DWORD>(port.port_name.size() + 1);
    *type = REG_SZ;
    return ERROR_SUCCESS;
  }
  if (std::string(name) == "LatencyTimer" && port.latency) {
    if (*size < sizeof(DWORD)) return ERROR_MORE_DATA;
    std::memcpy(data, &*port.latency, sizeof(DWORD));
    *size = sizeof(DWORD);
    *type = REG_DWORD;
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}
LONG WINAPI FakeSet(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  registry->writes.push_back({PortOf(key), name, type, std::vector<BYTE>(data, data + size)});
  if (std::string(name) == "LatencyTimer" && type == REG_DWORD && size == sizeof(DWORD)) {
    DWORD value;
    std::memcpy(&value, data, sizeof value);
    registry->ports.at(PortOf(key)).latency = value;
  }
  return ERROR_SUCCESS;
}
LONG WINAPI FakeClose(HKEY) {
  --registry->open_keys;
  return ERROR_SUCCESS;
}

// A process that has ended with `code`, as the elevated helper leaves it.
HANDLE EndedProcess(int code) {
  wchar_t command[64];
  swprintf(command, 64, L"cmd.exe /c exit %d", code);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &start, &process))
    return nullptr;
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, 30000);
  return process.hProcess;
}

// The system asks the user; on yes the helper runs with an administrator's rights (here
// StoreAdapterLatency of the port and value its command line names, parsed back).
BOOL WINAPI FakeShellExecute(SHELLEXECUTEINFOW* run) {
  registry->verb = run->lpVerb ? run->lpVerb : L"";
  registry->file = run->lpFile ? run->lpFile : L"";
  registry->parameters = run->lpParameters ? run->lpParameters : L"";
  if (!registry->user_agrees) {
    SetLastError(ERROR_CANCELLED);  // what the consent prompt's No gives
    return FALSE;
  }
  unsigned number = 0, ms = 0;
  int code = 1;
  if (swscanf(run->lpParameters, L"set-latency --port COM%u --ms %u", &number, &ms) == 2) {
    registry->elevated = true;
    code = StoreAdapterLatency("COM" + std::to_string(number), ms).code == 0 ? 0 : 255;
    registry->elevated = false;
  }
  run->hProcess = (run->fMask & SEE_MASK_NOCLOSEPROCESS) ? EndedProcess(code) : nullptr;
  return TRUE;
}

struct UseFakeRegistry {
  FakeRegistry fake;
  UseFakeRegistry() {
    fake.ports = {
        {"COM3", "FTDIBUS\\COMPORT&VID_0403&PID_6001", "FTSER2K", 16},
        {"COM4", "USB\\VID_067B&PID_2303&REV_0300", "Ser2pl", std::nullopt},
        {"COM12", "FTDIBUS\\COMPORT&VID_0403&PID_6015", "FTSER2K", std::nullopt},
        {"COM7", "USB\\VID_0403&PID_6001", "FTSER2K", 2},
    };
    registry = &fake;
    Win32LatencyCalls calls;
    calls.get_class_devs = FakeClassDevs;
    calls.enum_device_info = FakeEnum;
    calls.get_device_property = FakeProperty;
    calls.open_device_key = FakeOpenKey;
    calls.destroy_device_list = FakeDestroy;
    calls.query_value = FakeQuery;
    calls.set_value = FakeSet;
    calls.close_key = FakeClose;
    calls.ShellExecuteEx = FakeShellExecute;
    UseWin32LatencyCalls(calls);
  }
  ~UseFakeRegistry() {
    UseWin32LatencyCalls(Win32LatencyCalls{});
    registry = nullptr;
  }
};

TEST(Win32AdapterLatency, TheTimerIsReadFromTheFtdiPortsDeviceKey) {
  UseFakeRegistry use;
  const struct {
    const char* port;
    bool applies;
    std::uint32_t ms;
    bool stored;
  } kCases[] = {
      {"COM3", true, 16, true},          {"\\\\.\\COM3", true, 16, true},
      {"com3", true, 16, true},          {"COM12", true, 16, false},  // no value: the driver's default
      {"\\\\.\\COM12", true, 16, false}, {"COM7", true, 2, true},     // an FTDI port known by its service alone
      {"COM4", false, 0, false},                                      // Prolific: no such timer
      {"COM9", false, 0, false},                                      // not present
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.port);
    const TAdapterLatency latency = ReadAdapterLatency(c.port);
    EXPECT_EQ(latency.applies, c.applies);
    EXPECT_EQ(latency.timer_ms, c.ms);
    EXPECT_EQ(latency.stored, c.stored);
  }
  EXPECT_EQ(use.fake.open_keys, 0) << "a key was left open";
  EXPECT_TRUE(use.fake.writes.empty());
  for (REGSAM access : use.fake.accesses) EXPECT_EQ(access & ~KEY_QUERY_VALUE, 0u) << "reading asked for more";
}

TEST(Win32AdapterLatency, OnlyTheOneValueOfAPresentFtdiPortIsStored) {
  const struct {
    const char* port;
    std::uint32_t ms;
    bool stored;
  } kCases[] = {
      {"COM3", 1, true},
      {"\\\\.\\COM12", 1, true},  // written as the value did not exist
      {"COM3", 255, true},
      {"COM3", 0, false},    // outside the documented 1 to 255
      {"COM3", 256, false},  // likewise
      {"COM4", 1, false},    // not an FTDI port
      {"COM9", 1, false},    // not present
      {"COM03", 1, false},   // not a port's name: nothing is looked up
      {"COM3\\..\\Enum", 1, false},
      {"SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS", 1, false},
      {"", 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.port) + " " + std::to_string(c.ms));
    UseFakeRegistry use;
    use.fake.elevated = true;
    const TComErrorInfo result = StoreAdapterLatency(c.port, c.ms);
    EXPECT_EQ(use.fake.open_keys, 0) << "a key was left open";
    if (!c.stored) {
      EXPECT_NE(result.code, 0);
      EXPECT_FALSE(result.text.empty());
      EXPECT_TRUE(use.fake.writes.empty());
      for (REGSAM access : use.fake.accesses) EXPECT_EQ(access & KEY_SET_VALUE, 0u) << "opened for writing";
      continue;
    }
    EXPECT_EQ(result.code, 0) << result.text;
    ASSERT_EQ(use.fake.writes.size(), 1u);
    const auto& write = use.fake.writes[0];
    const std::string name = std::string(c.port).substr(std::string(c.port).find("COM"));
    EXPECT_EQ(use.fake.ports.at(write.port).port_name, name);
    EXPECT_EQ(write.name, "LatencyTimer");
    EXPECT_EQ(write.type, static_cast<DWORD>(REG_DWORD));
    ASSERT_EQ(write.data.size(), sizeof(DWORD));
    DWORD value;
    std::memcpy(&value, write.data.data(), sizeof value);
    EXPECT_EQ(value, c.ms);
    EXPECT_EQ(ReadAdapterLatency(c.port).timer_ms, c.ms);
  }
}

TEST(Win32AdapterLatency, WithoutAnAdministratorsRightsNothingIsStored) {
  UseFakeRegistry use;
  const TComErrorInfo result = StoreAdapterLatency("COM3", 1);
  EXPECT_EQ(result.code, ERROR_ACCESS_DENIED);
  EXPECT_NE(result.text.find("COM3"), std::string::npos) << result.text;
  EXPECT_TRUE(use.fake.writes.empty());
  EXPECT_EQ(ReadAdapterLatency("COM3").timer_ms, 16u);
}

TEST(Win32AdapterLatency, TheElevatedHelperIsAskedForThatPortAndValueAlone) {
  {
    UseFakeRegistry use;
    use.fake.user_agrees = false;
    const TComErrorInfo refused = StoreAdapterLatencyElevated("C:\\Zandrel\\zandrel-cli.exe", "\\\\.\\COM3", 1);
    EXPECT_EQ(refused.code, ERROR_CANCELLED);
    EXPECT_EQ(refused.text, "administrator's rights were not given");
    EXPECT_EQ(use.fake.verb, L"runas");
    EXPECT_EQ(use.fake.file, L"C:\\Zandrel\\zandrel-cli.exe");
    EXPECT_EQ(use.fake.parameters, L"set-latency --port COM3 --ms 1");
    EXPECT_TRUE(use.fake.writes.empty());
    EXPECT_EQ(ReadAdapterLatency("COM3").timer_ms, 16u);
  }
  {
    UseFakeRegistry use;
    use.fake.user_agrees = true;
    const TComErrorInfo stored = StoreAdapterLatencyElevated("C:\\Zandrel\\zandrel-cli.exe", "COM3", 1);
    EXPECT_EQ(stored.code, 0) << stored.text;
    EXPECT_EQ(use.fake.writes.size(), 1u);
    EXPECT_EQ(ReadAdapterLatency("COM3").timer_ms, 1u);
  }
  {
    // A name that is no COM port's never reaches the command line.
    UseFakeRegistry use;
    use.fake.user_agrees = true;
    const TComErrorInfo refused = StoreAdapterLatencyElevated("zandrel-cli.exe", "COM3 --ms 9 & calc", 1);
    EXPECT_NE(refused.code, 0);
    EXPECT_TRUE(use.fake.verb.empty());
  }
}

// What the timer costs: what the simulated adapter measures (64 KiB: 11.0 s at 16 ms,
// 6.35 s at 1 ms on the emulated line), near a published measurement's ratio of 2.0 for
// the same kind of lock-step transfer, and the warning names both times.
TEST(Win32AdapterLatency, TheWarningSaysWhatTheTimerCostsThisImage) {
  const std::uint64_t bench = 64 * 1024 + 20;
  EXPECT_NEAR(UploadSeconds(bench, 16), 11.0, 0.6);
  EXPECT_NEAR(UploadSeconds(bench, 1), 6.35, 0.4);
  EXPECT_NEAR(AdapterWaitMs(11.2, 16), 4.8, 1e-9);
  EXPECT_NEAR(AdapterWaitMs(0.2, 16), 15.8, 1e-9);
  EXPECT_NEAR(AdapterWaitMs(17, 16), 15, 1e-9);
  const std::uint64_t size = 4u << 20;
  const double slow = UploadSeconds(size, 16), fast = UploadSeconds(size, 1);
  EXPECT_GT(slow / fast, 1.5);
  EXPECT_LT(slow / fast, 2.5);
  EXPECT_EQ(LatencyWarning("COM3", 16, size, 1),
            "COM3 is an FTDI adapter whose latency timer is 16 ms: it holds each of the recorder's bytes for up to "
            "that long, "
            "so this upload takes about " +
                RoughDuration(slow) + " instead of " + RoughDuration(fast) + " at 1 ms.");
  EXPECT_EQ(RoughDuration(59.6), "60 s");
  EXPECT_EQ(RoughDuration(540), "9 min");
}

}  // namespace
}  // namespace zandrel
