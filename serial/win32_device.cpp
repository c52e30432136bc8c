// The serial device on Windows: the port opened exclusively for overlapped I/O, an
// overlapped WaitCommEvent waited on together with the caller's wake-up and the end of
// the write in progress (WaitForMultipleObjects), overlapped reads served at once from
// the input queue, and overlapped writes started one at a time. Every call on the port
// goes through a table of calls (win32_device.h), the system's own but for a test's.
//
// A pending operation that is given up is cancelled, and the cancelled operation gets
// kCancelLimitMs to end. A driver need not honour the cancel (and Wine serves
// WaitCommEvent from a thread of its own that CancelIoEx does not reach): when the
// operation is not given back, its record, its event and its bytes are kept for good,
// since the driver may still write to them, and the close reports that the driver did
// not release the port instead of waiting for ever.

#include "serial/win32_device.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "serial/serial_device.h"
#include "serial/win32_port_guard.h"
#include "serial/win32_unique_handle.h"

namespace zandrel {

namespace {

// The events the device is asked for (0x01B9).
constexpr DWORD kPortEvents = EV_RXCHAR | EV_CTS | EV_DSR | EV_RLSD | EV_ERR | EV_RING;

// Queue sizes recommended at the open, before the component's own.
constexpr DWORD kInitialQueue = 512;

// How long a pending operation that is to be given up gets to end by itself before it
// is cancelled; at the close, where the new event mask has ended the wait for port
// events already on a driver that behaves, less.
constexpr DWORD kOperationGrace = 1000;
constexpr DWORD kCloseGrace = 200;

HANDLE Handle(const WakeUp& wake) { return reinterpret_cast<HANDLE>(wake.Native()); }

// Milliseconds to the deadline for a wait, rounded up so that a wait never ends early on
// that account; INFINITE for no deadline.
DWORD WaitTime(TDeadline deadline) {
  if (deadline == kNoDeadline) return INFINITE;
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// How often a wait for port events also looks at the input queue itself (see Wait).
constexpr DWORD kInputLookMs = 20;

// How often the input queue is looked at instead, on a device whose WaitCommEvent cannot
// be armed at all (some CH340 boards refuse the overlapped wait).
constexpr DWORD kPollMs = 1;

// The errors with which arming WaitCommEvent fails on a device that cannot wait that way
// but is there all the same: ERROR_INVALID_PARAMETER (CH340 boards), ERROR_INVALID_FUNCTION
// and ERROR_NOT_SUPPORTED (virtual ports).
bool WaitNotSupported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED;
}

// The errors of ClearCommError and ReadFile that mean the device is gone (an adapter
// pulled out): everything else is taken as a driver that does not do that call.
bool DeviceGone(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_BAD_COMMAND || error == ERROR_DEV_NOT_EXIST ||
         error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_DEVICE_REMOVED;
}

// What is read, to see whether anything came, on a driver that does not tell how much
// its input queue holds.
constexpr std::uint32_t kBlindRead = 4096;

// The port events that a change of these modem lines stands for.
std::uint32_t ModemEvents(DWORD before, DWORD now) {
  const DWORD changed = before ^ now;
  std::uint32_t events = 0;
  if (changed & MS_CTS_ON) events |= EV_CTS;
  if (changed & MS_DSR_ON) events |= EV_DSR;
  if (changed & MS_RLSD_ON) events |= EV_RLSD;
  if ((before & MS_RING_ON) && !(now & MS_RING_ON)) events |= EV_RING;  // the ring's trailing edge
  return events;
}

// The name CreateFile needs for a port: only COM1 to COM9 are DOS device names, so a
// "COM12" that a user typed is opened as "\\.\COM12", which is how the port list
// names it. Any other name is used as it is.
std::string DevicePath(const std::string& name) {
  if (name.size() < 5 || _strnicmp(name.c_str(), "COM", 3) != 0) return name;
  for (std::size_t i = 3; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return name;
  const std::string digits = name.substr(3);
  if (digits[0] == '0') return name;
  return "\\\\.\\COM" + digits;
}

// A manual-reset event for an overlapped record; throws as a WakeUp does when the system
// has none left.
UniqueHandle MakeEvent(bool initially_set) {
  UniqueHandle event(CreateEventA(nullptr, TRUE, initially_set ? TRUE : FALSE, nullptr));
  if (!event) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateEvent");
  return event;
}

// The XON and XOFF characters the device gets. No flow control uses them, but
// SetCommState checks them all the same: it fails with ERROR_INVALID_PARAMETER when they
// are equal, as they may be in the state a device reports (both 0, say).
constexpr char kXon = 0x11;
constexpr char kXoff = 0x13;

// The line state the device gets: the frame as asked, fBinary alone among the flags (no
// parity check on input, no flow control either way, DTR and RTS control disabled, NUL
// kept, no abort on error); XON and XOFF characters of their own, and limits a quarter
// of the input queue (inQueue, the size last recommended), which a driver accepts; every
// other field as the device reported it.
void SetLine(DCB& dcb, const TLineSettings& line, DWORD in_queue) {
  dcb.BaudRate = line.Baud;
  dcb.ByteSize = line.DataBits;
  dcb.Parity = static_cast<BYTE>(line.Parity);
  dcb.StopBits = static_cast<BYTE>(line.StopBits);
  dcb.fBinary = 1;
  dcb.fParity = 0;
  dcb.fOutxCtsFlow = 0;
  dcb.fOutxDsrFlow = 0;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = 0;
  dcb.fTXContinueOnXoff = 0;
  dcb.fOutX = 0;
  dcb.fInX = 0;
  dcb.fErrorChar = 0;
  dcb.fNull = 0;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = 0;
  dcb.fDummy2 = 0;
  dcb.XonChar = kXon;
  dcb.XoffChar = kXoff;
  const DWORD limit = std::min<DWORD>(in_queue / 4, 0xFFFF);
  dcb.XonLim = static_cast<WORD>(limit);
  dcb.XoffLim = static_cast<WORD>(limit);
}

// How far the rate a device reads back may be from the one it was given: usbser.sys
// reports the device's own line coding, and some CDC devices report the rate they really
// run at (115942 for 115200), which a UART at the far end takes as well.
constexpr double kRateTolerance = 0.03;

bool CloseRate(DWORD given, DWORD held) {
  const double g = given, h = held;
  return h >= g * (1 - kRateTolerance) && h <= g * (1 + kRateTolerance);
}

// How the state the device holds differs from what it was given: "the driver holds 9600
// 8N1", "the driver holds fOutxCtsFlow 1, fInX 1"; empty when it holds what matters. The
// rate may be off by up to kRateTolerance; everything else compared is exact.
// Compared: the frame and the flags that decide how bytes pass. DTR and RTS control only
// have to be without handshake or toggling, since Wine reads them back as enabled
// whatever it was given (the lines themselves are lowered apart from the state).
std::string Difference(const DCB& given, const DCB& held) {
  std::string text;
  if (!CloseRate(given.BaudRate, held.BaudRate) || held.ByteSize != given.ByteSize || held.Parity != given.Parity ||
      held.StopBits != given.StopBits) {
    text = LineName(
        {held.BaudRate, held.ByteSize, static_cast<TParity>(held.Parity), static_cast<TStopBit>(held.StopBits)});
  }
  std::string flags;
  const auto flag = [&](const char* name, unsigned was, unsigned is) {
    if (was != is) flags += (flags.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(is);
  };
  flag("fBinary", given.fBinary, held.fBinary);
  flag("fParity", given.fParity, held.fParity);
  flag("fOutxCtsFlow", given.fOutxCtsFlow, held.fOutxCtsFlow);
  flag("fOutxDsrFlow", given.fOutxDsrFlow, held.fOutxDsrFlow);
  flag("fDsrSensitivity", given.fDsrSensitivity, held.fDsrSensitivity);
  flag("fTXContinueOnXoff", given.fTXContinueOnXoff, held.fTXContinueOnXoff);
  flag("fOutX", given.fOutX, held.fOutX);
  flag("fInX", given.fInX, held.fInX);
  flag("fErrorChar", given.fErrorChar, held.fErrorChar);
  flag("fNull", given.fNull, held.fNull);
  flag("fAbortOnError", given.fAbortOnError, held.fAbortOnError);
  if (held.fDtrControl > DTR_CONTROL_ENABLE) flag("fDtrControl", given.fDtrControl, held.fDtrControl);
  if (held.fRtsControl > RTS_CONTROL_ENABLE) flag("fRtsControl", given.fRtsControl, held.fRtsControl);
  if (!flags.empty()) text += (text.empty() ? "" : ", ") + flags;
  return text.empty() ? text : "the driver holds " + text;
}

// One overlapped operation: its record, the event that signals its end, and the bytes it
// reads or writes (WaitCommEvent's bits for a wait for port events). The driver may
// write to all of them until the operation has ended.
struct Operation {
  Operation() : done(MakeEvent(false)) { Rearm(); }
  // A fresh record for the next operation; resets the event.
  OVERLAPPED& Rearm() {
    record = OVERLAPPED{};
    record.hEvent = done.Get();
    ResetEvent(done.Get());
    return record;
  }

  OVERLAPPED record{};
  UniqueHandle done;
  std::string bytes;
  DWORD bits = 0;
};

// Operations the driver did not give back after their cancel: never freed, as the driver
// may still complete them.
std::mutex& KeptLock() {
  static std::mutex lock;
  return lock;
}
std::vector<const Operation*>& Kept() {
  static auto* kept = new std::vector<const Operation*>;  // outlives every device
  return *kept;
}

// Keeps the operation (and its event handle) for good, and gives the slot a new one.
void KeepForTheDriver(std::unique_ptr<Operation>& operation) {
  {
    std::lock_guard lock(KeptLock());
    Kept().push_back(operation.release());
  }
  operation = std::make_unique<Operation>();
}

// The error of the call that just failed, with the system's text.
TComErrorInfo ErrorOf(DWORD code) { return {static_cast<int>(code), SystemErrorText(static_cast<int>(code))}; }

// Result of an overlapped operation whose event was seen set: the event is reset first,
// so that a completion after the look sets it again rather than being lost. The system
// can signal the event before it records the result (ERROR_IO_INCOMPLETE then): the
// operation is still pending and the caller waits on.
enum class Outcome { Pending, Done, Failed };

Outcome Collect(const Win32PortCalls& calls, HANDLE port, OVERLAPPED& record, DWORD& count, DWORD& error) {
  ResetEvent(record.hEvent);
  count = 0;
  error = 0;
  if (calls.GetOverlappedResult(port, &record, &count, FALSE)) return Outcome::Done;
  error = GetLastError();
  return error == ERROR_IO_INCOMPLETE ? Outcome::Pending : Outcome::Failed;
}

// Waits at most `limit` for a pending operation to end by itself; Pending when it has not.
Outcome AwaitEnd(const Win32PortCalls& calls, HANDLE port, OVERLAPPED& record, DWORD limit, DWORD& count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  for (;;) {
    DWORD error;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    // A driver that signals the event before it records the result is looked at again.
    if (WaitForSingleObject(record.hEvent, wait) == WAIT_OBJECT_0) {
      const Outcome outcome = Collect(calls, port, record, count, error);
      if (outcome != Outcome::Pending) return outcome;
    }
    if (std::chrono::steady_clock::now() >= deadline) return Outcome::Pending;
    if (wait == 0) Sleep(1);
  }
}

// How the end of an operation that was given up went.
struct Finished {
  DWORD count = 0;
  bool kept_for_the_driver = false;  // the driver did not give it back after the cancel
};

// Ends an operation that is to be given up: waits for it at most `grace`, then cancels it
// and waits for the cancelled operation at most kCancelLimitMs. When that does not end
// it, the operation is kept for the driver (the slot gets a new one).
Finished Finish(const Win32PortCalls& calls, HANDLE port, std::unique_ptr<Operation>& operation, DWORD grace) {
  Finished finished;
  if (AwaitEnd(calls, port, operation->record, grace, finished.count) != Outcome::Pending) return finished;
  calls.CancelIoEx(port, &operation->record);
  if (AwaitEnd(calls, port, operation->record, kCancelLimitMs, finished.count) != Outcome::Pending) return finished;
  KeepForTheDriver(operation);
  finished.count = 0;
  finished.kept_for_the_driver = true;
  return finished;
}

class Win32Device final : public TSerialDevice {
 public:
  explicit Win32Device(const Win32PortCalls& calls = Win32PortCalls{}) : calls_(calls) {}
  ~Win32Device() override { Close(); }

  // Takes the port and gives it its first state; false, with the reason, when the port
  // cannot be taken.
  bool Open(const std::string& name, const TLineSettings& line, TComErrorInfo& error);
  // Takes a handle that is open already.
  void Adopt(HANDLE port, const std::string& name) {
    port_.Reset(port);
    name_ = name;
  }

  TLineApplied ApplyLine(const TLineSettings& line) override;
  void RecommendQueueSizes(std::uint32_t in, std::uint32_t out) override {
    if (!port_) return;
    ::SetupComm(port_.Get(), in, out);
    in_queue_ = in;
  }
  TDeviceWait Wait(const WakeUp* wake, TWaitFor what, TDeadline deadline) override;
  std::uint32_t InputWaiting() override;
  std::uint32_t Read(char* buffer, std::uint32_t count) override;
  TDeviceWrite Write(const char* data, std::size_t size) override;
  bool WriteInProgress() override {
    std::lock_guard lock(write_lock_);
    return writing_;
  }
  std::optional<std::uint32_t> OutputQueued() override;
  void PurgeOutput() override;
  TComErrorInfo Close() override;

 private:
  // With writeLock_ held, when the write's event was seen set: true when no write is in
  // progress any more.
  bool WriteEnded();
  // Notes an operation the driver did not give back after its cancel (the first one
  // named in the close's report).
  void NoteKept(const char* what) {
    std::lock_guard lock(kept_lock_);
    if (kept_.empty()) kept_ = what;
  }

  const Win32PortCalls calls_;
  UniqueHandle port_;
  std::string name_;
  DWORD in_queue_ = kInitialQueue;  // the input queue size last recommended
  PortGuard guard_;                 // taken with the port, given up after it is closed

  std::mutex kept_lock_;
  std::string kept_;  // the first operation the driver kept after its cancel

  // WaitCommEvent's operation. Worker only.
  std::unique_ptr<Operation> comm_ = std::make_unique<Operation>();
  bool comm_armed_ = false;
  bool gone_ = false;  // the device cannot be waited on any more
  // WaitCommEvent cannot be armed on this device: the input queue and the modem lines
  // are looked at every kPollMs instead.
  bool polling_ = false;
  std::optional<DWORD> polled_modem_;  // the lines at the last look, while polling

  // A reading call found the device gone; the next wait tells the worker.
  std::mutex lost_lock_;
  TComErrorInfo lost_error_;
  void NoteGone(DWORD code) {
    std::lock_guard lock(lost_lock_);
    if (lost_error_.code == 0) lost_error_ = ErrorOf(code);
  }
  TComErrorInfo TakeLost() {
    std::lock_guard lock(lost_lock_);
    return lost_error_;
  }
  // Reads of the device: the main thread's, and the worker's looks at a device that does
  // not count its input queue, which keep what they read here for the next Read.
  std::mutex read_lock_;
  std::string peeked_;
  std::uint32_t ReadLocked(char* buffer, std::uint32_t count);

  // Main thread only.
  std::unique_ptr<Operation> read_ = std::make_unique<Operation>();

  // The write in progress: its bytes are kept in its operation until it has ended.
  // Started by whichever thread writes, collected by the worker's wait.
  std::mutex write_lock_;
  std::unique_ptr<Operation> write_ = std::make_unique<Operation>();
  bool writing_ = false;
  TComErrorInfo write_error_;  // a write whose completion failed
};

// The frame given to OpenSerialDevice is not set here: the component's own comes next,
// before the worker starts, so that the line is set once per open (some boards misbehave
// after a second SetCommState, and a first one at a frame the run does not use gains
// nothing).
bool Win32Device::Open(const std::string& name, const TLineSettings&, TComErrorInfo& error) {
  port_.Reset(calls_.CreateFileA(DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr));
  if (!port_) {
    const int code = static_cast<int>(GetLastError());
    error = {code, SystemErrorText(code)};
    return false;
  }
  name_ = name;
  if (!guard_.Take(name)) {
    // Another opening has the port, and the system let us in all the same (Wine): refuse
    // as Windows refuses a port that is held.
    port_.Reset();
    error = {ERROR_ACCESS_DENIED, SystemErrorText(ERROR_ACCESS_DENIED)};
    return false;
  }
  HANDLE port = port_.Get();
  ::SetupComm(port, kInitialQueue, kInitialQueue);

  // A read returns at once with what the input queue holds (the worker reads only what
  // is waiting); writes have no time limit (the worker's drain at the close bounds
  // them instead).
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  SetCommTimeouts(port, &timeouts);

  calls_.SetCommMask(port, kPortEvents);
  // Both queues empty and what is pending on them ended, then DTR and RTS low.
  calls_.PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
  EscapeCommFunction(port, CLRDTR);
  EscapeCommFunction(port, CLRRTS);
  return true;
}

TLineApplied Win32Device::ApplyLine(const TLineSettings& line) {
  TLineApplied applied;
  if (!port_) return applied;
  // A driver that refuses the state (some CH340 drivers, on every open after the first
  // until the adapter is replugged) or keeps an earlier program's (serial.sys keeps it
  // across opens) leaves the line running otherwise than set.
  const auto refused = [&](const TComErrorInfo& why) {
    applied.error = {why.code, name_ + " would not take " + LineName(line) + ": " + why.text +
                                   "; unplug the adapter and plug it in again"};
    return applied;
  };
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!calls_.GetCommState(port_.Get(), &dcb)) return refused(ErrorOf(GetLastError()));
  SetLine(dcb, line, in_queue_);
  const bool set = calls_.SetCommState(port_.Get(), &dcb);
  const DWORD set_error = set ? 0 : GetLastError();
  // What the device holds now: a rate it refused leaves the one it had.
  DCB held{};
  held.DCBlength = sizeof held;
  const bool read = calls_.GetCommState(port_.Get(), &held);
  const DWORD read_error = read ? 0 : GetLastError();
  if (read) applied.rate = held.BaudRate;
  if (!set) return refused(ErrorOf(set_error));
  if (!read) return refused(ErrorOf(read_error));
  if (const std::string difference = Difference(dcb, held); !difference.empty())
    return refused({ERROR_GEN_FAILURE, difference});
  if (held.BaudRate != dcb.BaudRate) {
    char percent[16];
    std::snprintf(percent, sizeof percent, "%.1f",
                  100.0 * std::abs(static_cast<double>(held.BaudRate) - dcb.BaudRate) / dcb.BaudRate);
    applied.note = name_ + " runs at " + std::to_string(held.BaudRate) + " baud for " + std::to_string(dcb.BaudRate) +
                   " (" + percent + " % off, as the adapter reports it)";
  }
  return applied;
}

TDeviceWait Win32Device::Wait(const WakeUp* wake, TWaitFor what, TDeadline deadline) {
  TDeviceWait result;
  HANDLE port = port_.Get();
  if (!gone_ && what.port_events) {
    // Found gone by a read or a look at the input queue.
    if (const TComErrorInfo lost = TakeLost(); lost.code != 0) {
      gone_ = true;
      result.gone = true;
      result.error = lost;
      return result;
    }
  }
  if (what.port_events && !comm_armed_ && !gone_ && !polling_ && port) {
    OVERLAPPED& record = comm_->Rearm();
    comm_->bits = 0;
    if (calls_.WaitCommEvent(port, &comm_->bits, &record)) {
      result.events |= comm_->bits;  // an event was already there
    } else if (const DWORD error = GetLastError(); error == ERROR_IO_PENDING) {
      comm_armed_ = true;
    } else if (WaitNotSupported(error)) {
      // The device is there but cannot wait this way: it is looked at instead.
      polling_ = true;
    } else {
      // The device can no longer be waited on (removed, say). It is left out of the
      // waits from now on; the wake-up and the end of a write still come through.
      result.error = ErrorOf(error);
      gone_ = true;
      result.gone = true;
      return result;
    }
  }
  // Sampled right after arming: while the wait is pending this is the lines' state
  // before the change that will end it, which is what the status handler expects.
  DWORD modem = 0;
  if (what.port_events && !gone_ && port && calls_.GetCommModemStatus(port, &modem)) result.ModemStatus = modem;
  if (polling_ && what.port_events && !gone_) {
    // A look as the event would have told: bytes waiting, or lines that changed.
    if (polled_modem_ && result.ModemStatus) {
      result.events |= ModemEvents(*polled_modem_, modem);
      result.ModemStatus = *polled_modem_;
    }
    if (result.ModemStatus) polled_modem_ = modem;
    if (InputWaiting() > 0) result.events |= EV_RXCHAR;
  }
  if (result.events != 0) return result;
  {
    // A write whose completion failed found the device gone.
    std::lock_guard lock(write_lock_);
    if (!gone_ && write_error_.code != 0) {
      gone_ = true;
      result.gone = true;
      result.error = write_error_;
      return result;
    }
  }
  if (what.output && !WriteInProgress()) {
    result.writable = true;
    return result;
  }

  // The wake-up first, so that it wins over everything else that is signalled.
  enum Source { WakeUp, CommEvent, WriteDone };
  HANDLE handles[3];
  Source sources[3];
  DWORD n = 0;
  if (wake) handles[n] = Handle(*wake), sources[n++] = WakeUp;
  if (what.port_events && comm_armed_) handles[n] = comm_->done.Get(), sources[n++] = CommEvent;
  {
    std::lock_guard lock(write_lock_);
    handles[n] = write_->done.Get(), sources[n++] = WriteDone;
  }
  // While the wait for port events is with the driver, the input queue is looked at every
  // kInputLookMs as well: Windows does not promise EV_RXCHAR for every byte, and a wait
  // may never end at all (under Wine a thread of its own serves it, and on a loaded
  // machine that thread has been seen to go). Bytes no event announced would otherwise
  // wait, and the far end with them, until the run gives up.
  // A device that cannot wait for port events at all is looked at every kPollMs.
  DWORD r;
  const DWORD period = polling_ ? kPollMs : kInputLookMs;
  for (;;) {
    const DWORD limit = WaitTime(deadline);
    const bool look = what.port_events && !gone_ && (comm_armed_ || polling_);
    r = WaitForMultipleObjects(n, handles, FALSE, look ? std::min(limit, period) : limit);
    if (r != WAIT_TIMEOUT || !look || limit <= period) break;
    if (InputWaiting() > 0) {
      result.events |= EV_RXCHAR;
      return result;
    }
    if (TakeLost().code != 0) return result;  // told at the next wait
    if (polling_ && polled_modem_) {
      DWORD now = 0;
      if (calls_.GetCommModemStatus(port, &now) && ModemEvents(*polled_modem_, now) != 0) {
        result.events |= ModemEvents(*polled_modem_, now);
        result.ModemStatus = *polled_modem_;
        polled_modem_ = now;
        return result;
      }
    }
  }
  if (r == WAIT_TIMEOUT) return result;
  if (r >= WAIT_OBJECT_0 + n) {
    // The handles are ours and stay valid while we run; this does not happen.
    result.failed = true;
    return result;
  }
  switch (sources[r - WAIT_OBJECT_0]) {
    case WakeUp:
      result.woken_up = true;
      break;
    case CommEvent: {
      DWORD count, error;
      switch (Collect(calls_, port, comm_->record, count, error)) {
        case Outcome::Pending:
          break;
        case Outcome::Done:
          comm_armed_ = false;
          result.events |= comm_->bits;  // no bits when the mask was changed under the wait
          break;
        case Outcome::Failed:
          comm_armed_ = false;
          // Aborted (ERROR_OPERATION_ABORTED) by a purge or a mask change: armed again
          // at the next wait. Anything else means the device is gone.
          result.error = ErrorOf(error);
          if (error != ERROR_OPERATION_ABORTED) {
            gone_ = true;
            result.gone = true;
          }
          break;
      }
      break;
    }
    case WriteDone: {
      std::lock_guard lock(write_lock_);
      result.writable = WriteEnded();
      break;
    }
  }
  return result;
}

bool Win32Device::WriteEnded() {
  if (!writing_) {
    ResetEvent(write_->done.Get());  // set by a write that completed at once
    return true;
  }
  DWORD count, error;
  const Outcome outcome = Collect(calls_, port_.Get(), write_->record, count, error);
  if (outcome == Outcome::Pending) return false;
  // A failed write lost its bytes: the device is taken as gone at the next wait.
  if (outcome == Outcome::Failed && error != ERROR_OPERATION_ABORTED && write_error_.code == 0)
    write_error_ = ErrorOf(error);
  // Done or failed alike: the bytes in flight are over with.
  writing_ = false;
  write_->bytes.clear();
  return true;
}

std::uint32_t Win32Device::InputWaiting() {
  if (!port_) return 0;
  COMSTAT status{};
  DWORD errors = 0;
  // Clears a line-error condition, which would otherwise stop the device; the error
  // itself reaches the handlers only as EV_ERR.
  if (calls_.ClearCommError(port_.Get(), &errors, &status)) {
    std::lock_guard lock(read_lock_);
    return static_cast<std::uint32_t>(peeked_.size()) + status.cbInQue;
  }
  const DWORD error = GetLastError();
  if (DeviceGone(error)) {
    NoteGone(error);
    return 0;
  }
  // A driver that does not tell (some virtual ports fail the call): what came is found by
  // reading, and kept for the next Read.
  std::lock_guard lock(read_lock_);
  if (peeked_.empty()) {
    std::string bytes(kBlindRead, '\0');
    bytes.resize(ReadLocked(bytes.data(), kBlindRead));
    peeked_ = std::move(bytes);
  }
  return static_cast<std::uint32_t>(peeked_.size());
}

std::uint32_t Win32Device::Read(char* buffer, std::uint32_t count) {
  if (!port_ || count == 0) return 0;
  std::lock_guard lock(read_lock_);
  // What a look at the device read first.
  const std::uint32_t early = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(peeked_.size()));
  std::copy_n(peeked_.data(), early, buffer);
  peeked_.erase(0, early);
  if (early == count) return early;
  return early + ReadLocked(buffer + early, count - early);
}

std::uint32_t Win32Device::ReadLocked(char* buffer, std::uint32_t count) {
  // Read into the operation's own bytes: a read the driver keeps must not write into the
  // caller's buffer after we returned.
  OVERLAPPED& record = read_->Rearm();
  read_->bytes.resize(count);
  DWORD got = 0;
  if (!calls_.ReadFile(port_.Get(), read_->bytes.data(), count, &got, &record)) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      // A device that is gone ends the run as one; any other refusal gives nothing now.
      if (DeviceGone(error)) NoteGone(error);
      return 0;
    }
    // The time-outs make the read return at once with what is waiting; the limit only
    // guards against a device that keeps it pending all the same.
    const Finished finished = Finish(calls_, port_.Get(), read_, kOperationGrace);
    if (finished.kept_for_the_driver) NoteKept("a cancelled read");
    got = finished.count;
  }
  got = std::min<DWORD>(got, count);
  std::copy_n(read_->bytes.data(), got, buffer);
  return got;
}

TDeviceWrite Win32Device::Write(const char* data, std::size_t size) {
  std::lock_guard lock(write_lock_);
  if (!port_) return {0, true, {}};
  if (writing_ || size == 0) return {};
  // The bytes stay in the operation until the write has ended: the caller may drop its own.
  std::string& bytes = write_->bytes;
  bytes.assign(data, size);
  OVERLAPPED& record = write_->Rearm();
  DWORD written = 0;
  if (calls_.WriteFile(port_.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, &record)) {
    bytes.clear();
    return {written, false, {}};
  }
  if (GetLastError() == ERROR_IO_PENDING) {
    writing_ = true;
    return {size, false, {}};
  }
  // The device refuses writes (it is gone): nothing more can go out.
  const DWORD code = GetLastError();
  bytes.clear();
  return {0, true, ErrorOf(code)};
}

std::optional<std::uint32_t> Win32Device::OutputQueued() {
  COMSTAT status{};
  DWORD errors = 0;
  if (!port_ || !calls_.ClearCommError(port_.Get(), &errors, &status)) return std::nullopt;
  return status.cbOutQue;
}

void Win32Device::PurgeOutput() {
  if (!port_) return;
  calls_.PurgeComm(port_.Get(), PURGE_TXABORT | PURGE_TXCLEAR);
  std::lock_guard lock(write_lock_);
  if (writing_) {
    // Aborted by the purge; its record must be free before the bytes go.
    if (Finish(calls_, port_.Get(), write_, kOperationGrace).kept_for_the_driver) NoteKept("a cancelled write");
    writing_ = false;
  }
  write_->bytes.clear();
}

TComErrorInfo Win32Device::Close() {
  if (!port_) return {};
  // A new event mask ends the pending wait for port events (with
  // ERROR_OPERATION_ABORTED); its record must be free before the device closes, as must
  // a write's.
  calls_.SetCommMask(port_.Get(), 0);
  if (comm_armed_ && Finish(calls_, port_.Get(), comm_, kCloseGrace).kept_for_the_driver)
    NoteKept("a cancelled wait for port events");
  comm_armed_ = false;
  if (WriteInProgress()) PurgeOutput();
  // Closed even when the driver keeps an operation: the handle is ours to give back, and
  // the kept operations' memory stays where the driver may write to it.
  port_.Reset();
  guard_.Release();
  std::lock_guard lock(kept_lock_);
  if (kept_.empty()) return {};
  TComErrorInfo report{ERROR_OPERATION_ABORTED, "the driver did not release " + name_ + " (" + kept_ +
                                                    " did not end within " + std::to_string(kCancelLimitMs / 1000) +
                                                    " s)"};
  kept_.clear();
  return report;
}

std::mutex& CallsLock() {
  static std::mutex lock;
  return lock;
}
Win32PortCalls& CallsInUse() {
  static Win32PortCalls calls;
  return calls;
}

}  // namespace

void UseWin32PortCalls(const Win32PortCalls& calls) {
  std::lock_guard lock(CallsLock());
  CallsInUse() = calls;
}

TDeviceOpening OpenSerialDevice(const std::string& PortName, const TLineSettings& line) {
  TDeviceOpening opening;
  Win32PortCalls calls;
  {
    std::lock_guard lock(CallsLock());
    calls = CallsInUse();
  }
  // Made before the port is taken, as the events it holds can throw.
  auto device = std::make_unique<Win32Device>(calls);
  if (device->Open(PortName, line, opening.error)) opening.device = std::move(device);
  return opening;
}

std::unique_ptr<TSerialDevice> AdoptWin32Port(HANDLE Port, const std::string& name, const Win32PortCalls& calls) {
  auto device = std::make_unique<Win32Device>(calls);
  device->Adopt(Port, name);
  return device;
}

bool IsKeptForTheDriver(const void* address) {
  const auto* at = static_cast<const char*>(address);
  std::lock_guard lock(KeptLock());
  for (const Operation* operation : Kept()) {
    const auto* record = reinterpret_cast<const char*>(&operation->record);
    if (at >= record && at < record + sizeof operation->record) return true;
    const char* bytes = operation->bytes.data();
    if (at >= bytes && at < bytes + std::max<std::size_t>(operation->bytes.size(), 1)) return true;
    const auto* bits = reinterpret_cast<const char*>(&operation->bits);
    if (at >= bits && at < bits + sizeof operation->bits) return true;
  }
  return false;
}

}  // namespace zandrel
