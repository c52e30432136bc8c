// The Windows port list over lists and opens of the test's own: which ports are opened to
// look, which are left out and why, and the names and order the list gives them.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serial/port_list.h"
#include "serial/win32_port_list.h"

namespace zandrel {
namespace {

struct Skip {
  std::string name;
  PortSkip why;
  int code;

  bool operator==(const Skip&) const = default;
};

void PrintTo(const Skip& s, std::ostream* out) {
  *out << s.name << " (" << static_cast<int>(s.why) << ", " << s.code << ")";
}

struct ScanCase {
  const char* title;
  std::vector<Win32ListedPort> listed;
  bool wine;                            // names no list gives are probed too
  std::map<std::string, DWORD> fails;   // the opens that fail, by name, with their error
  std::vector<std::string> opens_also;  // names no list gives that open (Wine's mapped ports)
  std::vector<std::string> ports;
  std::vector<Skip> skipped;
  std::vector<std::string> probed;  // every open, in order; for Wine only whether these were among them
};

const ScanCase kCases[] = {
    {"no port anywhere", {}, false, {}, {}, {}, {}, {}},
    {"both lists name the same ports: each is opened once, in number order, under the name the open takes",
     {{"COM12", "\\Device\\Serial1"},
      {"COM3", "\\Device\\Serial0"},
      {"COM3", "\\Device\\Serial0"},
      {"com12", "\\Device\\Serial1"}},
     false,
     {},
     {},
     {"COM3", "\\\\.\\COM12"},
     {},
     {"COM3", "\\\\.\\COM12"}},
    {"a Bluetooth link is never opened, and is left out saying so, whichever list tells",
     {{"COM7", "\\Device\\BthModem0"},
      {"COM4", "\\Device\\Serial0"},
      {"COM8", ""},
      {"COM8", "\\Device\\BthModem1"},
      {"COM4", "\\Device\\Serial0"}},
     false,
     {},
     {},
     {"COM4"},
     {{"COM7", PortSkip::Bluetooth, 0}, {"COM8", PortSkip::Bluetooth, 0}},
     {"COM4"}},
    {"a port held by another program and a stale entry are left out with the open's error",
     {{"COM5", "\\Device\\VCP0"}, {"COM6", "\\Device\\Serial1"}, {"COM2", "\\Device\\Serial0"}},
     false,
     {{"COM5", ERROR_ACCESS_DENIED}, {"COM6", ERROR_FILE_NOT_FOUND}},
     {},
     {"COM2"},
     {{"COM5", PortSkip::Unavailable, ERROR_ACCESS_DENIED}, {"COM6", PortSkip::Unavailable, ERROR_FILE_NOT_FOUND}},
     {"COM2", "COM5", "COM6"}},
    {"names that are no COM port of ours are not looked at",
     {{"LPT1", "\\Device\\Parallel0"}, {"CNCA0", "\\Device\\com0com10"}, {"COM0", ""}, {"COMx", ""}},
     false,
     {},
     {},
     {},
     {},
     {}},
    {"Wine with ports in the lists: only the listed ones are opened, as on Windows",
     {{"COM1", "\\Device\\Serial0"}, {"COM7", "\\Device\\BthModem0"}, {"COM5", "\\Device\\Serial4"}},
     true,
     {{"COM1", ERROR_ACCESS_DENIED}},
     {"\\\\.\\COM12"},
     {"COM5"},
     {{"COM1", PortSkip::Unavailable, ERROR_ACCESS_DENIED}, {"COM7", PortSkip::Bluetooth, 0}},
     {"COM1", "COM5"}},
    {"Wine with both lists empty: the names are opened, only those that open shown",
     {},
     true,
     {},
     {"COM5", "\\\\.\\COM12"},
     {"COM5", "\\\\.\\COM12"},
     {},
     {"COM1", "COM2", "COM5", "\\\\.\\COM12", "\\\\.\\COM256"}},
};

TEST(Win32PortScan, OnlyListedPortsAreOpenedAndBluetoothLinksNever) {
  for (const ScanCase& c : kCases) {
    SCOPED_TRACE(c.title);
    std::vector<std::string> probed;
    std::mutex probed_lock;  // the opens are made side by side
    Win32PortSources sources;
    sources.listed = [&] { return c.listed; };
    sources.maps_unlisted_ports = [&] { return c.wine; };
    sources.probe = [&](const std::string& name) -> TComErrorInfo {
      {
        std::lock_guard lock(probed_lock);
        probed.push_back(name);
      }
      if (const auto it = c.fails.find(name); it != c.fails.end())
        return {static_cast<int>(it->second), "error " + std::to_string(it->second)};
      const bool listed = std::any_of(c.listed.begin(), c.listed.end(), [&](const Win32ListedPort& p) {
        return name == p.name || name == "\\\\.\\" + p.name;
      });
      const bool mapped = std::find(c.opens_also.begin(), c.opens_also.end(), name) != c.opens_also.end();
      if (listed || mapped) return {};
      return {ERROR_FILE_NOT_FOUND, "not there"};
    };

    const PortScan scan = ScanComPorts(sources);
    EXPECT_EQ(scan.ports, c.ports);
    std::vector<Skip> skipped;
    for (const SkippedPort& s : scan.skipped) skipped.push_back({s.name, s.why, s.error_code});
    EXPECT_EQ(skipped, c.skipped);
    if (!c.wine || !c.listed.empty()) {
      // Each once; the order is the threads'.
      std::vector<std::string> expected = c.probed;
      std::sort(expected.begin(), expected.end());
      std::sort(probed.begin(), probed.end());
      EXPECT_EQ(probed, expected);
    } else {
      // Every number once.
      EXPECT_EQ(probed.size(), 256u);
      for (const std::string& name : c.probed) EXPECT_EQ(std::count(probed.begin(), probed.end(), name), 1) << name;
    }
  }
}

// The opens are made side by side, each bounded: a driver whose open never ends (a wedged
// one) costs the list the limit, not the window for ever, and leaves its port out as not
// answering; the others are listed as ever. Side by side: each open here waits until all
// three have begun, which one after another they never would.
TEST(Win32PortScan, TheOpensAreMadeSideBySideAndAWedgedOneIsLeftOut) {
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    int begun = 0;
    bool released = false;
  };
  auto shared = std::make_shared<Shared>();
  Win32PortSources sources;
  sources.listed = [] {
    return std::vector<Win32ListedPort>{
        {"COM3", "\\Device\\Serial0"}, {"COM4", "\\Device\\VCP0"}, {"COM9", "\\Device\\Serial1"}};
  };
  sources.maps_unlisted_ports = [] { return false; };
  sources.probe_limit = std::chrono::milliseconds(3000);
  sources.probe = [shared](const std::string& name) -> TComErrorInfo {
    std::unique_lock lock(shared->lock);
    ++shared->begun;
    shared->changed.notify_all();
    if (!shared->changed.wait_for(lock, std::chrono::seconds(20), [&] { return shared->begun == 3; }))
      return {ERROR_GEN_FAILURE, "opened one after another"};
    if (name == "COM4") shared->changed.wait_for(lock, std::chrono::seconds(60), [&] { return shared->released; });
    return {};
  };
  const auto start = std::chrono::steady_clock::now();
  const PortScan scan = ScanComPorts(sources);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(scan.ports, (std::vector<std::string>{"COM3", "COM9"}));
  ASSERT_EQ(scan.skipped.size(), 1u);
  EXPECT_EQ(scan.skipped[0].name, "COM4");
  EXPECT_EQ(scan.skipped[0].error_code, ERROR_TIMEOUT);
  EXPECT_EQ(scan.skipped[0].error_text, "the driver did not answer the open within 3 s");
  std::lock_guard lock(shared->lock);
  shared->released = true;
  shared->changed.notify_all();
}

TEST(Win32PortScan, BluetoothLinksAreToldByTheirKernelDevice) {
  EXPECT_TRUE(IsBluetoothDevice("\\Device\\BthModem0"));
  EXPECT_TRUE(IsBluetoothDevice("\\Device\\BTHMODEM12"));
  EXPECT_FALSE(IsBluetoothDevice("\\Device\\Serial0"));
  EXPECT_FALSE(IsBluetoothDevice("\\Device\\VCP0"));
  EXPECT_FALSE(IsBluetoothDevice(""));
}

}  // namespace
}  // namespace zandrel
