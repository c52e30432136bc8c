// The Windows serial device over a driver of the test's own (its calls on the port
// replaced): a cancelled operation that the driver never gives back must not hold up the
// read or the close for ever, and what the driver still holds must stay alive.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/wake_up.h"
#include "serial/win32_device.h"

namespace zandrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The driver: every read, write and wait for port events stays pending; a cancel ends
// the operation (ERROR_OPERATION_ABORTED) only when the driver honours cancels. What it
// holds is kept here: the records and the memory it would write into.
struct Driver {
  struct Held {
    OVERLAPPED* record;
    void* memory;
    std::size_t size;
    bool ended = false;
  };
  std::mutex lock;
  bool honoursCancel = false;
  std::vector<Held> held;
  int cancels = 0;

  Held* Find(OVERLAPPED* record) {
    for (Held& h : held)
      if (h.record == record) return &h;
    return nullptr;
  }
};
Driver* driver = nullptr;

BOOL Pending(OVERLAPPED* record, void* memory, std::size_t size) {
  std::lock_guard lock(driver->lock);
  driver->held.push_back({record, memory, size});
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}
BOOL WINAPI FakeRead(HANDLE, LPVOID buffer, DWORD count, LPDWORD, LPOVERLAPPED record) {
  return Pending(record, buffer, count);
}
BOOL WINAPI FakeWrite(HANDLE, LPCVOID buffer, DWORD count, LPDWORD, LPOVERLAPPED record) {
  return Pending(record, const_cast<void*>(buffer), count);
}
BOOL WINAPI FakeWaitCommEvent(HANDLE, LPDWORD bits, LPOVERLAPPED record) { return Pending(record, bits, sizeof *bits); }
// As the system's: with wait set, blocks until the operation has ended (for ever, for an
// operation this driver keeps).
BOOL WINAPI FakeResult(HANDLE, LPOVERLAPPED record, LPDWORD count, BOOL wait) {
  for (;;) {
    {
      std::lock_guard lock(driver->lock);
      *count = 0;
      const Driver::Held* h = driver->Find(record);
      const bool ended = h && h->ended;
      if (ended || !wait) {
        SetLastError(ended ? ERROR_OPERATION_ABORTED : ERROR_IO_INCOMPLETE);
        return FALSE;
      }
    }
    WaitForSingleObject(record->hEvent, 100);
  }
}
BOOL WINAPI FakeCancel(HANDLE, LPOVERLAPPED record) {
  std::lock_guard lock(driver->lock);
  ++driver->cancels;
  Driver::Held* h = driver->Find(record);
  if (h && driver->honoursCancel && !h->ended) {
    h->ended = true;
    SetEvent(record->hEvent);
  }
  return TRUE;
}
// A new event mask does not end this driver's wait for port events.
BOOL WINAPI FakeSetCommMask(HANDLE, DWORD) { return TRUE; }
BOOL WINAPI FakeModemStatus(HANDLE, LPDWORD status) {
  *status = 0;
  return TRUE;
}
BOOL WINAPI FakeClearCommError(HANDLE, LPDWORD errors, LPCOMSTAT status) {
  if (errors) *errors = 0;
  if (status) *status = COMSTAT{};
  return TRUE;
}
BOOL WINAPI FakePurge(HANDLE, DWORD) { return TRUE; }

Win32PortCalls FakeCalls() {
  Win32PortCalls calls;
  calls.ReadFile = FakeRead;
  calls.WriteFile = FakeWrite;
  calls.WaitCommEvent = FakeWaitCommEvent;
  calls.GetOverlappedResult = FakeResult;
  calls.CancelIoEx = FakeCancel;
  calls.SetCommMask = FakeSetCommMask;
  calls.GetCommModemStatus = FakeModemStatus;
  calls.ClearCommError = FakeClearCommError;
  calls.PurgeComm = FakePurge;
  return calls;
}

struct Case {
  const char* name;
  // Starts the operation that stays pending on the device.
  std::function<void(TSerialDevice&)> start;
  bool honoursCancel;
  const char* report;  // what the close's report names; empty when the port was released
};

void StartRead(TSerialDevice& device) {
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(device.Read(buffer, sizeof buffer), 0u);
}
void StartWrite(TSerialDevice& device) {
  const TDeviceWrite write = device.Write("abc", 3);
  EXPECT_EQ(write.Taken, 3u);
  EXPECT_TRUE(device.WriteInProgress());
}
void StartWaitForPortEvents(TSerialDevice& device) {
  WakeUp wake;
  const TDeviceWait wait = device.Wait(&wake, {.PortEvents = true}, Clock::now() + 20ms);
  EXPECT_FALSE(wait.Failed || wait.Gone);
}

class Win32DeviceCancel : public ::testing::TestWithParam<Case> {};

TEST_P(Win32DeviceCancel, ACancelledOperationIsWaitedForAtMostTheLimitAndKeptWhenNotGivenBack) {
  const Case& c = GetParam();
  Driver fake;
  fake.honoursCancel = c.honoursCancel;
  driver = &fake;

  HANDLE port = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // stands in for the port
  ASSERT_NE(port, nullptr);
  auto device = AdoptWin32Port(port, "COM12", FakeCalls());

  const auto start = Clock::now();
  c.start(*device);
  const TComErrorInfo report = device->Close();
  const auto took = Clock::now() - start;

  // The grace before the cancel (1 s at most) and the cancel's limit (2 s), and a margin.
  EXPECT_LT(took, 3500ms);
  EXPECT_GE(fake.cancels, 1) << "the operation was never cancelled";
  if (*c.report) {
    EXPECT_NE(report.Code, 0);
    EXPECT_NE(report.Text.find("the driver did not release COM12"), std::string::npos) << report.Text;
    EXPECT_NE(report.Text.find(c.report), std::string::npos) << report.Text;
  } else {
    EXPECT_EQ(report.Code, 0) << report.Text;
  }

  std::lock_guard lock(fake.lock);
  ASSERT_FALSE(fake.held.empty());
  for (Driver::Held& h : fake.held) {
    if (h.ended) continue;
    // What the driver still holds was not freed: it is kept for good, and the driver's
    // late completion writes into it and signals its event without harm.
    EXPECT_TRUE(IsKeptForTheDriver(h.record));
    EXPECT_TRUE(IsKeptForTheDriver(h.memory));
    std::memset(h.memory, 0x5A, h.size);
    h.record->Internal = 0;
    EXPECT_TRUE(SetEvent(h.record->hEvent)) << "the operation's event was closed";
  }
  if (c.honoursCancel) {
    for (const Driver::Held& h : fake.held) EXPECT_FALSE(IsKeptForTheDriver(h.record));
  }
  driver = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, Win32DeviceCancel,
    ::testing::Values(Case{"ReadNeverGivenBack", StartRead, false, "a cancelled read"},
                      Case{"WriteNeverGivenBack", StartWrite, false, "a cancelled write"},
                      Case{"WaitNeverGivenBack", StartWaitForPortEvents, false, "a cancelled wait for port events"},
                      Case{"ReadGivenBack", StartRead, true, ""}, Case{"WriteGivenBack", StartWrite, true, ""},
                      Case{"WaitGivenBack", StartWaitForPortEvents, true, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zandrel
