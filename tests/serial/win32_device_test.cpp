// The Windows serial device over a driver of the test's own (its calls on the port
// replaced): a cancelled operation that the driver never gives back must not hold up the
// read or the close for ever, and what the driver still holds must stay alive; a line
// state the driver refuses or does not keep fails the open, saying so.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/wake_up.h"
#include "serial/com_port.h"
#include "serial/system_error_text.h"
#include "serial/win32_device.h"
#include "tests/serial/pump.h"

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

// A driver's line state: what it holds at the open (an earlier program's: 9600 baud,
// hardware flow control, XON and XOFF both 0 as some drivers report them), and how it
// treats a new one.
struct LineDriver {
  DCB state{};
  DWORD refuseWith = 0;            // SetCommState fails with this error, whatever it is given
  bool refuseEqualXonXoff = true;  // as serial.sys (and Wine): ERROR_INVALID_PARAMETER
  bool keepRate = false;           // takes the state but keeps its rate
  bool keepCtsFlow = false;        // takes the state but keeps its CTS handshake
  bool reportDtrEnabled = false;   // reads DTR control back as enabled, as Wine does
  int sets = 0;
  std::string opened;  // the name CreateFileA was given

  LineDriver() {
    state.DCBlength = sizeof state;
    state.BaudRate = 9600;
    state.ByteSize = 8;
    state.fBinary = 1;
    state.fOutxCtsFlow = 1;
    state.fRtsControl = RTS_CONTROL_HANDSHAKE;
  }
};
LineDriver* lineDriver = nullptr;

BOOL WINAPI FakeGetCommState(HANDLE, LPDCB dcb) {
  *dcb = lineDriver->state;
  if (lineDriver->reportDtrEnabled) dcb->fDtrControl = DTR_CONTROL_ENABLE;
  return TRUE;
}
BOOL WINAPI FakeSetCommState(HANDLE, LPDCB dcb) {
  ++lineDriver->sets;
  if (lineDriver->refuseWith != 0) {
    SetLastError(lineDriver->refuseWith);
    return FALSE;
  }
  if (lineDriver->refuseEqualXonXoff && dcb->XonChar == dcb->XoffChar) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DCB before = lineDriver->state;
  lineDriver->state = *dcb;
  if (lineDriver->keepRate) lineDriver->state.BaudRate = before.BaudRate;
  if (lineDriver->keepCtsFlow) lineDriver->state.fOutxCtsFlow = before.fOutxCtsFlow;
  return TRUE;
}
// The port: an event stands in for it; the calls the table does not hold fail on it
// harmlessly.
HANDLE WINAPI FakeCreateFile(LPCSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  lineDriver->opened = name;
  return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

Win32PortCalls LineCalls() {
  Win32PortCalls calls;
  calls.CreateFileA = FakeCreateFile;
  calls.GetCommState = FakeGetCommState;
  calls.SetCommState = FakeSetCommState;
  return calls;
}

struct LineCase {
  const char* name;
  std::function<void(LineDriver&)> arrange;
  std::string reason;  // after "COM7 would not take 115200 8N1: "; empty when taken
  int code;
};

const LineCase kLineCases[] = {
    {"TakenFromAStateWithEqualXonXoff", [](LineDriver&) {}, "", 0},
    {"TakenWithDtrReadBackAsEnabled", [](LineDriver& d) { d.reportDtrEnabled = true; }, "", 0},
    {"RefusedOnEveryOpenUntilReplugged", [](LineDriver& d) { d.refuseWith = ERROR_GEN_FAILURE; },
     SystemErrorText(ERROR_GEN_FAILURE), ERROR_GEN_FAILURE},
    {"RateKeptFromTheLastProgram", [](LineDriver& d) { d.keepRate = true; }, "the driver holds 9600 8N1",
     ERROR_GEN_FAILURE},
    {"FlowControlKeptFromTheLastProgram", [](LineDriver& d) { d.keepCtsFlow = true; },
     "the driver holds fOutxCtsFlow 1", ERROR_GEN_FAILURE},
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

std::string Refusal(const std::string& port, const std::string& reason) {
  return port + " would not take 115200 8N1: " + reason + "; unplug the adapter and plug it in again";
}

class Win32DeviceLine : public ::testing::TestWithParam<LineCase> {};

// The device sets the frame, raw, with XON and XOFF of their own, and reads it back: a
// refusal or a state the driver did not take is told with the port's name, the frame
// and why.
TEST_P(Win32DeviceLine, TheFrameIsSetCheckedAndReadBack) {
  const LineCase& c = GetParam();
  LineDriver fake;
  c.arrange(fake);
  lineDriver = &fake;
  auto device = AdoptWin32Port(CreateEventA(nullptr, TRUE, FALSE, nullptr), "COM7", LineCalls());
  const TLineApplied applied = device->ApplyLine({115200, 8, ptNONE, sbONE});
  EXPECT_EQ(fake.sets, 1);
  if (c.reason.empty()) {
    EXPECT_EQ(applied.Error.Code, 0) << applied.Error.Text;
    EXPECT_EQ(applied.Error.Text, "");
    EXPECT_EQ(applied.Rate, 115200u);
    const DCB& held = fake.state;
    EXPECT_EQ(held.ByteSize, 8);
    EXPECT_EQ(held.Parity, NOPARITY);
    EXPECT_EQ(held.StopBits, ONESTOPBIT);
    EXPECT_EQ(held.fOutxCtsFlow, 0u);
    EXPECT_EQ(held.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
    EXPECT_EQ(held.XonChar, 0x11);
    EXPECT_EQ(held.XoffChar, 0x13);
    // A quarter of the 512-byte queue recommended at the open.
    EXPECT_EQ(held.XonLim, 128);
    EXPECT_EQ(held.XoffLim, 128);
  } else {
    EXPECT_EQ(applied.Error.Code, c.code);
    EXPECT_EQ(applied.Error.Text, Refusal("COM7", c.reason));
  }
  device->Close();
  lineDriver = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Drivers, Win32DeviceLine, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// The tests that open through the component each use a port name of their own: a port's
// guard is a named object of the session, and ctest runs tests side by side.

// Through the component: the open fails as any open that fails does (EComError, the
// port closed, no OnPortOpen), naming the port as the user chose it.
TEST(Win32ComPortLine, AFrameTheDriverDoesNotTakeFailsTheOpen) {
  const struct {
    const char* port;
    const char* device;  // the name the port is opened under
    std::function<void(LineDriver&)> arrange;
    std::string reason;
  } kCases[] = {
      {"COM7", "COM7", [](LineDriver& d) { d.refuseWith = ERROR_GEN_FAILURE; }, SystemErrorText(ERROR_GEN_FAILURE)},
      {"COM43", "\\\\.\\COM43", [](LineDriver& d) { d.keepRate = true; }, "the driver holds 9600 8N1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.port);
    LineDriver fake;
    c.arrange(fake);
    lineDriver = &fake;
    UseWin32PortCalls(LineCalls());
    TComPort port;
    port.Port = c.port;
    port.Baud = 115200;
    bool opened = false;
    port.OnPortOpen = [&](TComPort*) { opened = true; };
    try {
      port.Open();
      ADD_FAILURE() << "opened";
    } catch (const EComError& e) {
      EXPECT_EQ(e.Info().Code, ERROR_GEN_FAILURE);
      EXPECT_EQ(e.Info().Text, Refusal(c.port, c.reason));
      EXPECT_EQ(std::string(e.what()), "TCOMPORT : cannot open " + std::string(c.port) + "\r" + e.Info().Text);
    }
    UseWin32PortCalls(Win32PortCalls{});
    EXPECT_EQ(fake.opened, c.device);
    EXPECT_FALSE(port.PortOpen());
    EXPECT_FALSE(opened);
    EXPECT_EQ(port.Worker(), nullptr);
    lineDriver = nullptr;
  }
}

// While it lives, the component's openings go to fakes: the driver whose operations stay
// pending, the line driver, and whatever else `adjust` puts in the table.
struct FakeDrivers {
  Driver fake;
  LineDriver line;
  explicit FakeDrivers(const std::function<void(Win32PortCalls&)>& adjust = {}) {
    driver = &fake;
    lineDriver = &line;
    Win32PortCalls calls = FakeCalls();
    calls.CreateFileA = FakeCreateFile;
    calls.GetCommState = FakeGetCommState;
    calls.SetCommState = FakeSetCommState;
    if (adjust) adjust(calls);
    UseWin32PortCalls(calls);
  }
  ~FakeDrivers() {
    UseWin32PortCalls(Win32PortCalls{});
    driver = nullptr;
    lineDriver = nullptr;
  }
};

// The component over a driver that never gives back its cancelled wait for port events
// (as Wine's, whose wait a thread of its own serves), opened and closed again and again
// while two threads keep every core busy: each close ends within the grace and the
// cancel's limit, and tells that the driver did not release the port.
TEST(Win32ComPortUnderLoad, ACancelledWaitNeverGivenBackCannotHoldUpTheClose) {
  FakeDrivers drivers;
  Driver& fake = drivers.fake;

  std::atomic<bool> busy{true};
  std::vector<std::thread> load;
  for (int i = 0; i < 2; ++i) {
    load.emplace_back([&busy] {
      volatile unsigned long spin = 0;
      while (busy.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  }
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::size_t heldBefore;
    {
      std::lock_guard lock(fake.lock);
      heldBefore = fake.held.size();
    }
    TComPort port;
    port.Port = "COM41";
    port.Baud = 115200;
    ASSERT_NO_THROW(port.Open());
    // The worker's wait for port events is with the driver.
    ASSERT_TRUE(testing::PumpUntil([&] {
      std::lock_guard lock(fake.lock);
      return fake.held.size() > heldBefore;
    }));
    const auto start = Clock::now();
    port.Close();
    EXPECT_LT(Clock::now() - start, 3500ms);
    EXPECT_NE(port.CloseError().Code, 0);
    EXPECT_EQ(port.CloseError().Text,
              "the driver did not release COM41 (a cancelled wait for port events did not end within 2 s)");
  }
  busy = false;
  for (std::thread& t : load) t.join();
}

// A driver whose wait for port events never ends (a wait whose serving thread is gone,
// as seen under Wine on a loaded machine, or an event the driver never raises) while
// bytes come into its input queue: the worker still finds them and every byte arrives,
// in order, while the wait stays with the driver.
std::mutex queueLock;
std::string inputQueue;  // what the driver holds for the reader
BOOL WINAPI QueueClearCommError(HANDLE, LPDWORD errors, LPCOMSTAT status) {
  std::lock_guard lock(queueLock);
  if (errors) *errors = 0;
  if (status) {
    *status = COMSTAT{};
    status->cbInQue = static_cast<DWORD>(inputQueue.size());
  }
  return TRUE;
}
// A read returns at once with what the queue holds (the timeouts the device sets).
BOOL WINAPI QueueRead(HANDLE, LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED) {
  std::lock_guard lock(queueLock);
  const DWORD n = std::min<DWORD>(count, static_cast<DWORD>(inputQueue.size()));
  std::memcpy(buffer, inputQueue.data(), n);
  inputQueue.erase(0, n);
  if (done) *done = n;
  return TRUE;
}

TEST(Win32ComPortSilentDriver, BytesAWaitThatNeverEndsDoesNotSignalStillArrive) {
  FakeDrivers drivers([](Win32PortCalls& calls) {
    calls.ClearCommError = QueueClearCommError;
    calls.ReadFile = QueueRead;
  });
  Driver& fake = drivers.fake;
  fake.honoursCancel = true;
  {
    TComPort port;
    port.Port = "COM42";
    port.Baud = 115200;
    port.ReceiveMode = rmRAW;
    ByteString received;
    port.ReceiveCallBack = [&](const ByteString& data) { received += data; };
    ASSERT_NO_THROW(port.Open());
    ASSERT_TRUE(testing::PumpUntil([&] {
      std::lock_guard lock(fake.lock);
      return !fake.held.empty();
    }));
    // One byte at a time, each after the last arrived, as the recorder answers the host.
    const std::string bytes = "\x02\x41\x03\x06";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      {
        std::lock_guard lock(queueLock);
        inputQueue += bytes[i];
      }
      ASSERT_TRUE(testing::PumpUntil([&] { return received.size() == i + 1; }, 2s)) << "byte " << i + 1;
    }
    EXPECT_EQ(received, ByteString(bytes));
    port.Close();
  }
}

}  // namespace
}  // namespace zandrel
