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
    bool is_wait = false;    // a WaitCommEvent
    bool succeeded = false;  // ended well (a wait ended by a new mask), not aborted
  };
  std::mutex lock;
  bool honours_cancel = false;
  // As documented: a new event mask ends the pending WaitCommEvent at once, well, with
  // no event bits. (A driver that leaves it pending stands for Wine's, whose wait a
  // thread of its own serves.)
  bool mask_ends_wait = false;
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
BOOL WINAPI FakeWaitCommEvent(HANDLE, LPDWORD bits, LPOVERLAPPED record) {
  const BOOL result = Pending(record, bits, sizeof *bits);
  std::lock_guard lock(driver->lock);
  driver->held.back().is_wait = true;
  return result;
}
// As the system's: with wait set, blocks until the operation has ended (for ever, for an
// operation this driver keeps).
BOOL WINAPI FakeResult(HANDLE, LPOVERLAPPED record, LPDWORD count, BOOL wait) {
  for (;;) {
    {
      std::lock_guard lock(driver->lock);
      *count = 0;
      const Driver::Held* h = driver->Find(record);
      const bool ended = h && h->ended;
      if (ended && h->succeeded) return TRUE;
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
  if (h && driver->honours_cancel && !h->ended) {
    h->ended = true;
    SetEvent(record->hEvent);
  }
  return TRUE;
}
// A new event mask ends this driver's wait for port events only when it does as
// documented.
BOOL WINAPI FakeSetCommMask(HANDLE, DWORD) {
  std::lock_guard lock(driver->lock);
  if (!driver->mask_ends_wait) return TRUE;
  for (Driver::Held& h : driver->held) {
    if (!h.is_wait || h.ended) continue;
    *static_cast<DWORD*>(h.memory) = 0;
    h.ended = h.succeeded = true;
    SetEvent(h.record->hEvent);
  }
  return TRUE;
}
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
  bool honours_cancel;
  const char* report;  // what the close's report names; empty when the port was released
};

void StartRead(TSerialDevice& device) {
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(device.Read(buffer, sizeof buffer), 0u);
}
void StartWrite(TSerialDevice& device) {
  const TDeviceWrite write = device.Write("abc", 3);
  EXPECT_EQ(write.taken, 3u);
  EXPECT_TRUE(device.WriteInProgress());
}
void StartWaitForPortEvents(TSerialDevice& device) {
  WakeUp wake;
  const TDeviceWait wait = device.Wait(&wake, {.port_events = true}, Clock::now() + 20ms);
  EXPECT_FALSE(wait.failed || wait.gone);
}

class Win32DeviceCancel : public ::testing::TestWithParam<Case> {};

TEST_P(Win32DeviceCancel, ACancelledOperationIsWaitedForAtMostTheLimitAndKeptWhenNotGivenBack) {
  const Case& c = GetParam();
  Driver fake;
  fake.honours_cancel = c.honours_cancel;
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
    EXPECT_NE(report.code, 0);
    EXPECT_NE(report.text.find("the driver did not release COM12"), std::string::npos) << report.text;
    EXPECT_NE(report.text.find(c.report), std::string::npos) << report.text;
  } else {
    EXPECT_EQ(report.code, 0) << report.text;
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
  if (c.honours_cancel) {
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

// As documented, a new event mask ends the pending wait for port events at once, with no
// bits: the close needs no cancel, and the port is released.
TEST(Win32DeviceClose, TheNewMaskEndsThePendingWaitAsDocumented) {
  Driver fake;
  fake.mask_ends_wait = true;
  driver = &fake;
  auto device = AdoptWin32Port(CreateEventA(nullptr, TRUE, FALSE, nullptr), "COM12", FakeCalls());
  StartWaitForPortEvents(*device);
  const TComErrorInfo report = device->Close();
  EXPECT_EQ(report.code, 0) << report.text;
  EXPECT_EQ(fake.cancels, 0);
  for (const Driver::Held& h : fake.held) EXPECT_FALSE(IsKeptForTheDriver(h.record));
  driver = nullptr;
}

// A driver's line state: what it holds at the open (an earlier program's: 9600 baud,
// hardware flow control, XON and XOFF both 0 as some drivers report them), and how it
// treats a new one.
struct LineDriver {
  DCB state{};
  DWORD refuse_with = 0;              // SetCommState fails with this error, whatever it is given
  bool refuse_equal_xon_xoff = true;  // as SetCommState documents: ERROR_INVALID_PARAMETER
  bool keep_rate = false;             // takes the state but keeps its rate
  bool keep_cts_flow = false;         // takes the state but keeps its CTS handshake
  bool report_dtr_enabled = false;    // reads DTR control back as enabled, as Wine does
  DWORD runs_at = 0;                  // takes the state but reads back this rate (a CDC device's own)
  int sets = 0;
  std::vector<DCB> given;  // every state SetCommState was given
  std::string opened;      // the name CreateFileA was given

  LineDriver() {
    state.DCBlength = sizeof state;
    state.BaudRate = 9600;
    state.ByteSize = 8;
    state.fBinary = 1;
    state.fOutxCtsFlow = 1;
    state.fRtsControl = RTS_CONTROL_HANDSHAKE;
  }
};
LineDriver* line_driver = nullptr;

BOOL WINAPI FakeGetCommState(HANDLE, LPDCB dcb) {
  *dcb = line_driver->state;
  if (line_driver->report_dtr_enabled) dcb->fDtrControl = DTR_CONTROL_ENABLE;
  return TRUE;
}
BOOL WINAPI FakeSetCommState(HANDLE, LPDCB dcb) {
  ++line_driver->sets;
  line_driver->given.push_back(*dcb);
  if (line_driver->refuse_with != 0) {
    SetLastError(line_driver->refuse_with);
    return FALSE;
  }
  if (line_driver->refuse_equal_xon_xoff && dcb->XonChar == dcb->XoffChar) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DCB before = line_driver->state;
  line_driver->state = *dcb;
  if (line_driver->keep_rate) line_driver->state.BaudRate = before.BaudRate;
  if (line_driver->keep_cts_flow) line_driver->state.fOutxCtsFlow = before.fOutxCtsFlow;
  if (line_driver->runs_at != 0) line_driver->state.BaudRate = line_driver->runs_at;
  return TRUE;
}
// The port: an event stands in for it; the calls the table does not hold fail on it
// harmlessly.
HANDLE WINAPI FakeCreateFile(LPCSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  line_driver->opened = name;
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
    {"TakenWithDtrReadBackAsEnabled", [](LineDriver& d) { d.report_dtr_enabled = true; }, "", 0},
    {"RefusedOnEveryOpenUntilReplugged", [](LineDriver& d) { d.refuse_with = ERROR_GEN_FAILURE; },
     SystemErrorText(ERROR_GEN_FAILURE), ERROR_GEN_FAILURE},
    {"RateKeptFromTheLastProgram", [](LineDriver& d) { d.keep_rate = true; }, "the driver holds 9600 8N1",
     ERROR_GEN_FAILURE},
    {"FlowControlKeptFromTheLastProgram", [](LineDriver& d) { d.keep_cts_flow = true; },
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
  line_driver = &fake;
  auto device = AdoptWin32Port(CreateEventA(nullptr, TRUE, FALSE, nullptr), "COM7", LineCalls());
  const TLineApplied applied = device->ApplyLine({115200, 8, ptNONE, sbONE});
  EXPECT_EQ(fake.sets, 1);
  if (c.reason.empty()) {
    EXPECT_EQ(applied.error.code, 0) << applied.error.text;
    EXPECT_EQ(applied.error.text, "");
    EXPECT_EQ(applied.rate, 115200u);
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
    EXPECT_EQ(applied.error.code, c.code);
    EXPECT_EQ(applied.error.text, Refusal("COM7", c.reason));
  }
  device->Close();
  line_driver = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Drivers, Win32DeviceLine, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// usbser.sys reads back the device's own line coding, and some CDC devices report the
// rate they really run at: up to 3 % off is taken (and told, for the log), more is not.
TEST(Win32DeviceLine, ARateReadBackAFewPerCentOffIsTakenAndTold) {
  const struct {
    DWORD runs_at;
    bool taken;
    const char* note;
  } kCases[] = {
      {115942, true, "COM7 runs at 115942 baud for 115200 (0.6 % off, as the adapter reports it)"},
      {111800, true, "COM7 runs at 111800 baud for 115200 (3.0 % off, as the adapter reports it)"},
      {119000, false, ""},
      {57600, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.runs_at);
    LineDriver fake;
    fake.runs_at = c.runs_at;
    line_driver = &fake;
    auto device = AdoptWin32Port(CreateEventA(nullptr, TRUE, FALSE, nullptr), "COM7", LineCalls());
    const TLineApplied applied = device->ApplyLine({115200, 8, ptNONE, sbONE});
    EXPECT_EQ(applied.rate, c.runs_at);
    if (c.taken) {
      EXPECT_EQ(applied.error.code, 0) << applied.error.text;
      EXPECT_EQ(applied.note, c.note);
    } else {
      EXPECT_EQ(applied.error.text, Refusal("COM7", "the driver holds " + std::to_string(c.runs_at) + " 8N1"));
    }
    device->Close();
    line_driver = nullptr;
  }
}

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
      {"COM7", "COM7", [](LineDriver& d) { d.refuse_with = ERROR_GEN_FAILURE; }, SystemErrorText(ERROR_GEN_FAILURE)},
      {"COM43", "\\\\.\\COM43", [](LineDriver& d) { d.keep_rate = true; }, "the driver holds 9600 8N1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.port);
    LineDriver fake;
    c.arrange(fake);
    line_driver = &fake;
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
      EXPECT_EQ(e.Info().code, ERROR_GEN_FAILURE);
      EXPECT_EQ(e.Info().text, Refusal(c.port, c.reason));
      EXPECT_EQ(std::string(e.what()), "TCOMPORT : cannot open " + std::string(c.port) + "\r" + e.Info().text);
    }
    UseWin32PortCalls(Win32PortCalls{});
    EXPECT_EQ(fake.opened, c.device);
    EXPECT_FALSE(port.PortOpen());
    EXPECT_FALSE(opened);
    EXPECT_EQ(port.Worker(), nullptr);
    line_driver = nullptr;
  }
}

// While it lives, the component's openings go to fakes: the driver whose operations stay
// pending, the line driver, and whatever else `adjust` puts in the table.
struct FakeDrivers {
  Driver fake;
  LineDriver line;
  explicit FakeDrivers(const std::function<void(Win32PortCalls&)>& adjust = {}) {
    driver = &fake;
    line_driver = &line;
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
    line_driver = nullptr;
  }
};

// An open sets the line once, at the run's own frame: some boards misbehave on a second
// SetCommState (and a first one at a frame the run does not use gains nothing).
TEST(Win32ComPortLine, TheRunsFrameIsTheOnlyOneSetAtTheOpen) {
  FakeDrivers drivers;
  drivers.fake.honours_cancel = true;
  TComPort port;
  port.Port = "COM44";
  port.Baud = 115200;
  ASSERT_NO_THROW(port.Open());
  ASSERT_EQ(drivers.line.given.size(), 1u);
  const DCB& set = drivers.line.given[0];
  EXPECT_EQ(set.BaudRate, 115200u);
  EXPECT_EQ(set.ByteSize, 8);
  EXPECT_EQ(set.Parity, NOPARITY);
  EXPECT_EQ(set.StopBits, ONESTOPBIT);
  port.Close();
}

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
    std::size_t held_before;
    {
      std::lock_guard lock(fake.lock);
      held_before = fake.held.size();
    }
    TComPort port;
    port.Port = "COM41";
    port.Baud = 115200;
    ASSERT_NO_THROW(port.Open());
    // The worker's wait for port events is with the driver.
    ASSERT_TRUE(testing::PumpUntil([&] {
      std::lock_guard lock(fake.lock);
      return fake.held.size() > held_before;
    }));
    const auto start = Clock::now();
    port.Close();
    EXPECT_LT(Clock::now() - start, 3500ms);
    EXPECT_NE(port.CloseError().code, 0);
    EXPECT_EQ(port.CloseError().text,
              "the driver did not release COM41 (a cancelled wait for port events did not end within 2 s)");
  }
  busy = false;
  for (std::thread& t : load) t.join();
}

// A driver whose wait for port events never ends (a wait whose serving thread is gone,
// as seen under Wine on a loaded machine, or an event the driver never raises) while
// bytes come into its input queue: the worker still finds them and every byte arrives,
// in order, while the wait stays with the driver.
std::mutex queue_lock;
std::string input_queue;  // what the driver holds for the reader
BOOL WINAPI QueueClearCommError(HANDLE, LPDWORD errors, LPCOMSTAT status) {
  std::lock_guard lock(queue_lock);
  if (errors) *errors = 0;
  if (status) {
    *status = COMSTAT{};
    status->cbInQue = static_cast<DWORD>(input_queue.size());
  }
  return TRUE;
}
// A read returns at once with what the queue holds (the timeouts the device sets).
BOOL WINAPI QueueRead(HANDLE, LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED) {
  std::lock_guard lock(queue_lock);
  const DWORD n = std::min<DWORD>(count, static_cast<DWORD>(input_queue.size()));
  std::memcpy(buffer, input_queue.data(), n);
  input_queue.erase(0, n);
  if (done) *done = n;
  return TRUE;
}

TEST(Win32ComPortSilentDriver, BytesAWaitThatNeverEndsDoesNotSignalStillArrive) {
  FakeDrivers drivers([](Win32PortCalls& calls) {
    calls.ClearCommError = QueueClearCommError;
    calls.ReadFile = QueueRead;
  });
  Driver& fake = drivers.fake;
  fake.honours_cancel = true;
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
        std::lock_guard lock(queue_lock);
        input_queue += bytes[i];
      }
      ASSERT_TRUE(testing::PumpUntil([&] { return received.size() == i + 1; }, 2s)) << "byte " << i + 1;
    }
    EXPECT_EQ(received, ByteString(bytes));
    port.Close();
  }
}

// Drivers whose calls fail where others' work: WaitCommEvent cannot be armed at all (some
// CH340 boards answer the overlapped wait with ERROR_INVALID_PARAMETER; virtual ports with
// ERROR_INVALID_FUNCTION or ERROR_NOT_SUPPORTED), ClearCommError fails (some virtual
// ports), or a call fails as the device went away. What the driver holds for the reader is
// inputQueue, as above.
DWORD arm_error = 0;    // WaitCommEvent fails with this
DWORD clear_error = 0;  // ClearCommError fails with this
DWORD read_error = 0;   // ReadFile fails with this
BOOL WINAPI RefusedWaitCommEvent(HANDLE, LPDWORD, LPOVERLAPPED) {
  SetLastError(arm_error);
  return FALSE;
}
BOOL WINAPI FailingClearCommError(HANDLE port, LPDWORD errors, LPCOMSTAT status) {
  if (clear_error != 0) {
    SetLastError(clear_error);
    return FALSE;
  }
  return QueueClearCommError(port, errors, status);
}
BOOL WINAPI FailingRead(HANDLE port, LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED record) {
  if (read_error != 0) {
    SetLastError(read_error);
    return FALSE;
  }
  return QueueRead(port, buffer, count, done, record);
}

struct QuirkCase {
  const char* name;
  DWORD arm;  // 0: the wait is armed and stays with the driver
  DWORD clear;
  DWORD read;
  bool lost;  // the run ends as a port that went away; otherwise every byte arrives
};

const QuirkCase kQuirks[] = {
    {"WaitRefusedWithInvalidParameter", ERROR_INVALID_PARAMETER, 0, 0, false},
    {"WaitRefusedWithInvalidFunction", ERROR_INVALID_FUNCTION, 0, 0, false},
    {"WaitRefusedWithNotSupported", ERROR_NOT_SUPPORTED, 0, 0, false},
    {"WaitRefusedAsTheDeviceIsGone", ERROR_ACCESS_DENIED, 0, 0, true},
    {"QueueCountNotGiven", 0, ERROR_INVALID_FUNCTION, 0, false},
    {"QueueCountNotGivenAndNoWait", ERROR_INVALID_PARAMETER, ERROR_INVALID_FUNCTION, 0, false},
    {"QueueCountRefusedAccessDenied", 0, ERROR_ACCESS_DENIED, 0, true},
    {"QueueCountRefusedBadCommand", 0, ERROR_BAD_COMMAND, 0, true},
    {"QueueCountRefusedNotConnected", 0, ERROR_DEVICE_NOT_CONNECTED, 0, true},
    {"ReadRefusedNotConnected", 0, 0, ERROR_DEVICE_NOT_CONNECTED, true},
    {"ReadRefusedBadCommand", 0, 0, ERROR_BAD_COMMAND, true},
};

void PrintTo(const QuirkCase& c, std::ostream* out) { *out << c.name; }

class Win32ComPortQuirks : public ::testing::TestWithParam<QuirkCase> {};

// The recorder's bytes, one at a time, each after the last arrived: through a driver that
// cannot wait for port events or count its queue, every byte arrives in order and the port
// is not taken for gone; through one whose calls say the device is gone, the run learns
// that, with the system's error.
TEST_P(Win32ComPortQuirks, TheRunGoesOnOrEndsAsDisconnected) {
  const QuirkCase& c = GetParam();
  arm_error = c.arm;
  clear_error = c.clear;
  read_error = c.read;
  FakeDrivers drivers([&](Win32PortCalls& calls) {
    if (c.arm != 0) calls.WaitCommEvent = RefusedWaitCommEvent;
    calls.ClearCommError = FailingClearCommError;
    calls.ReadFile = FailingRead;
  });
  drivers.fake.honours_cancel = true;
  {
    std::lock_guard lock(queue_lock);
    input_queue.clear();
  }
  TComPort port;
  // A name of its own for each case, as ctest runs them side by side.
  std::size_t index = 0;
  while (std::string(kQuirks[index].name) != c.name) ++index;
  port.Port = "COM" + std::to_string(60 + index);
  port.Baud = 115200;
  port.ReceiveMode = rmRAW;
  ByteString received;
  port.ReceiveCallBack = [&](const ByteString& data) { received += data; };
  ASSERT_NO_THROW(port.Open());
  const std::string bytes = "\x02\x41\x03\x06";
  if (c.lost) {
    {
      std::lock_guard lock(queue_lock);
      input_queue = bytes;
    }
    ASSERT_TRUE(testing::PumpUntil([&] { return port.LostError().code != 0; }, 5s)) << "the port was not lost";
    const DWORD code = c.arm ? c.arm : c.clear ? c.clear : c.read;
    EXPECT_EQ(port.LostError().code, static_cast<int>(code)) << port.LostError().text;
  } else {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      {
        std::lock_guard lock(queue_lock);
        input_queue += bytes[i];
      }
      ASSERT_TRUE(testing::PumpUntil([&] { return received.size() == i + 1; }, 5s)) << "byte " << i + 1;
    }
    EXPECT_EQ(received, ByteString(bytes));
    EXPECT_EQ(port.LostError().code, 0) << port.LostError().text;
  }
  port.Close();
  arm_error = clear_error = read_error = 0;
}

// A driver whose WaitCommEvent cannot be armed still tells of its modem lines: a change of
// CTS found by the look reaches OnCTSChanged with the line's new level, once.
std::atomic<DWORD> modem_lines{0};
BOOL WINAPI LinesModemStatus(HANDLE, LPDWORD status) {
  *status = modem_lines;
  return TRUE;
}

TEST(Win32ComPortQuirksLines, ALineChangeIsFoundWithoutPortEvents) {
  arm_error = ERROR_INVALID_PARAMETER;
  modem_lines = 0;
  FakeDrivers drivers([&](Win32PortCalls& calls) {
    calls.WaitCommEvent = RefusedWaitCommEvent;
    calls.ClearCommError = QueueClearCommError;
    calls.ReadFile = QueueRead;
    calls.GetCommModemStatus = LinesModemStatus;
  });
  {
    std::lock_guard lock(queue_lock);
    input_queue.clear();
  }
  TComPort port;
  port.Port = "COM59";
  port.Baud = 115200;
  std::vector<bool> cts;
  port.OnCTSChanged = [&](bool status) { cts.push_back(status); };
  ASSERT_NO_THROW(port.Open());
  testing::PumpFor(100ms);  // the first look has seen the lines as they were
  modem_lines = MS_CTS_ON;
  ASSERT_TRUE(testing::PumpUntil([&] { return !cts.empty(); }, 5s)) << "no CTS change told";
  testing::PumpFor(100ms);
  EXPECT_EQ(cts, std::vector<bool>{true});
  port.Close();
  arm_error = 0;
}

INSTANTIATE_TEST_SUITE_P(Drivers, Win32ComPortQuirks, ::testing::ValuesIn(kQuirks),
                         [](const ::testing::TestParamInfo<QuirkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zandrel
