// The serial device on Windows: the port opened exclusively for overlapped I/O, an
// overlapped WaitCommEvent waited on together with the caller's wake-up and the end of
// the write in progress (WaitForMultipleObjects), overlapped reads served at once from
// the input queue, and overlapped writes started one at a time.

#include <windows.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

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
// is cancelled.
constexpr std::chrono::milliseconds kOperationGrace{1000};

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

// A manual-reset event for an overlapped record; throws as a WakeUp does when the system
// has none left.
UniqueHandle MakeEvent(bool initiallySet) {
  UniqueHandle event(CreateEventA(nullptr, TRUE, initiallySet ? TRUE : FALSE, nullptr));
  if (!event) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateEvent");
  return event;
}

// The line state the device gets: the frame as asked, fBinary alone among the flags (no
// parity check on input, no flow control either way, DTR and RTS control disabled, NUL
// kept, no abort on error); every other field as the device reported it.
void SetLine(DCB& dcb, const TLineSettings& line) {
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
}

// Result of an overlapped operation whose event was seen set: the event is reset first,
// so that a completion after the look sets it again rather than being lost. The system
// can signal the event before it records the result (ERROR_IO_INCOMPLETE then): the
// operation is still pending and the caller waits on.
enum class Outcome { Pending, Done, Failed };

Outcome Collect(HANDLE port, OVERLAPPED& record, DWORD& count, DWORD& error) {
  ResetEvent(record.hEvent);
  count = 0;
  error = 0;
  if (GetOverlappedResult(port, &record, &count, FALSE)) return Outcome::Done;
  error = GetLastError();
  return error == ERROR_IO_INCOMPLETE ? Outcome::Pending : Outcome::Failed;
}

// Ends an operation that is to be given up: waits for it at most `limit`, then cancels
// it and waits for the cancelled operation to end, so that its record and its buffer
// are free to reuse or drop. The one place that waits for a cancelled operation; the
// system does not bound that wait, a driver that never completes a cancellation holds
// it up.
DWORD Finish(HANDLE port, OVERLAPPED& record, std::chrono::milliseconds limit) {
  DWORD count = 0, error;
  if (WaitForSingleObject(record.hEvent, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0 &&
      Collect(port, record, count, error) != Outcome::Pending)
    return count;
  CancelIoEx(port, &record);
  GetOverlappedResult(port, &record, &count, TRUE);
  return count;
}

class Win32Device final : public TSerialDevice {
 public:
  ~Win32Device() override { Close(); }

  // Takes the port and gives it its first state; false, with the reason, when the port
  // cannot be taken.
  bool Open(const std::string& name, const TLineSettings& line, TComErrorInfo& error);

  std::uint32_t ApplyLine(const TLineSettings& line) override;
  void RecommendQueueSizes(std::uint32_t in, std::uint32_t out) override {
    if (port_) ::SetupComm(port_.get(), in, out);
  }
  TDeviceWait Wait(const WakeUp* wake, TWaitFor what, TDeadline deadline) override;
  std::uint32_t InputWaiting() override;
  std::uint32_t Read(char* buffer, std::uint32_t count) override;
  TDeviceWrite Write(const char* data, std::size_t size) override;
  bool WriteInProgress() override {
    std::lock_guard lock(writeLock_);
    return writing_;
  }
  std::optional<std::uint32_t> OutputQueued() override;
  void PurgeOutput() override;
  void Close() override;

 private:
  // With writeLock_ held, when writeDone_ was seen set: true when no write is in
  // progress any more.
  bool WriteEnded();

  UniqueHandle port_;
  PortGuard guard_;  // taken with the port, given up after it is closed

  // WaitCommEvent's record and the bits it stores. Worker only.
  UniqueHandle commDone_ = MakeEvent(true);
  OVERLAPPED commRecord_{};
  DWORD commBits_ = 0;
  bool commArmed_ = false;
  bool gone_ = false;  // the device cannot be waited on any more

  // Main thread only.
  UniqueHandle readDone_ = MakeEvent(false);
  OVERLAPPED readRecord_{};

  // The write in progress: its bytes are kept here until it has ended. Started by
  // whichever thread writes, collected by the worker's wait.
  std::mutex writeLock_;
  UniqueHandle writeDone_ = MakeEvent(false);
  OVERLAPPED writeRecord_{};
  std::string inFlight_;
  bool writing_ = false;
};

bool Win32Device::Open(const std::string& name, const TLineSettings& line, TComErrorInfo& error) {
  port_.reset(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr));
  if (!port_) {
    const int code = static_cast<int>(GetLastError());
    error = {code, SystemErrorText(code)};
    return false;
  }
  if (!guard_.Take(name)) {
    // Another opening has the port, and the system let us in all the same (Wine): refuse
    // as Windows refuses a port that is held.
    port_.reset();
    error = {ERROR_ACCESS_DENIED, SystemErrorText(ERROR_ACCESS_DENIED)};
    return false;
  }
  HANDLE port = port_.get();
  ::SetupComm(port, kInitialQueue, kInitialQueue);
  ApplyLine(line);

  // A read returns at once with what the input queue holds (the worker reads only what
  // is waiting); writes have no time limit (the worker's drain at the close bounds
  // them instead).
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  SetCommTimeouts(port, &timeouts);

  SetCommMask(port, kPortEvents);
  // Both queues empty and what is pending on them ended, then DTR and RTS low.
  PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
  EscapeCommFunction(port, CLRDTR);
  EscapeCommFunction(port, CLRRTS);
  return true;
}

std::uint32_t Win32Device::ApplyLine(const TLineSettings& line) {
  if (!port_) return 0;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(port_.get(), &dcb);
  SetLine(dcb, line);
  SetCommState(port_.get(), &dcb);
  // What the device holds now: a rate it refused leaves the one it had.
  DCB held{};
  held.DCBlength = sizeof held;
  return GetCommState(port_.get(), &held) ? held.BaudRate : line.Baud;
}

TDeviceWait Win32Device::Wait(const WakeUp* wake, TWaitFor what, TDeadline deadline) {
  TDeviceWait result;
  HANDLE port = port_.get();
  if (what.PortEvents && !commArmed_ && !gone_) {
    commRecord_ = OVERLAPPED{};
    commRecord_.hEvent = commDone_.get();
    commBits_ = 0;
    // Arming resets the record's event.
    if (WaitCommEvent(port, &commBits_, &commRecord_)) {
      result.Events |= commBits_;  // an event was already there
    } else if (GetLastError() == ERROR_IO_PENDING) {
      commArmed_ = true;
    } else {
      // The device can no longer be waited on (removed, say). It is left out of the
      // waits from now on; the wake-up and the end of a write still come through.
      gone_ = true;
      result.Gone = true;
      return result;
    }
  }
  // Sampled right after arming: while the wait is pending this is the lines' state
  // before the change that will end it, which is what the status handler expects.
  DWORD modem = 0;
  if (what.PortEvents && !gone_ && GetCommModemStatus(port, &modem)) result.ModemStatus = modem;
  if (result.Events != 0) return result;
  if (what.Output && !WriteInProgress()) {
    result.Writable = true;
    return result;
  }

  // The wake-up first, so that it wins over everything else that is signalled.
  enum Source { kWake, kComm, kWrite };
  HANDLE handles[3];
  Source sources[3];
  DWORD n = 0;
  if (wake) handles[n] = Handle(*wake), sources[n++] = kWake;
  if (what.PortEvents && commArmed_) handles[n] = commDone_.get(), sources[n++] = kComm;
  handles[n] = writeDone_.get(), sources[n++] = kWrite;
  const DWORD r = WaitForMultipleObjects(n, handles, FALSE, WaitTime(deadline));
  if (r == WAIT_TIMEOUT) return result;
  if (r >= WAIT_OBJECT_0 + n) {
    // The handles are ours and stay valid while we run; this does not happen.
    result.Failed = true;
    return result;
  }
  switch (sources[r - WAIT_OBJECT_0]) {
    case kWake:
      result.WokenUp = true;
      break;
    case kComm: {
      DWORD count, error;
      switch (Collect(port, commRecord_, count, error)) {
        case Outcome::Pending:
          break;
        case Outcome::Done:
          commArmed_ = false;
          result.Events |= commBits_;  // no bits when the mask was changed under the wait
          break;
        case Outcome::Failed:
          commArmed_ = false;
          // Aborted (ERROR_OPERATION_ABORTED) by a purge or a mask change: armed again
          // at the next wait. Anything else means the device is gone.
          if (error != ERROR_OPERATION_ABORTED) {
            gone_ = true;
            result.Gone = true;
          }
          break;
      }
      break;
    }
    case kWrite: {
      std::lock_guard lock(writeLock_);
      result.Writable = WriteEnded();
      break;
    }
  }
  return result;
}

bool Win32Device::WriteEnded() {
  if (!writing_) {
    ResetEvent(writeDone_.get());  // set by a write that completed at once
    return true;
  }
  DWORD count, error;
  if (Collect(port_.get(), writeRecord_, count, error) == Outcome::Pending) return false;
  // Done or failed alike: the bytes in flight are over with.
  writing_ = false;
  inFlight_.clear();
  return true;
}

std::uint32_t Win32Device::InputWaiting() {
  COMSTAT status{};
  DWORD errors = 0;
  // Clears a line-error condition, which would otherwise stop the device; the error
  // itself reaches the handlers only as EV_ERR.
  if (!port_ || !ClearCommError(port_.get(), &errors, &status)) return 0;
  return status.cbInQue;
}

std::uint32_t Win32Device::Read(char* buffer, std::uint32_t count) {
  if (!port_ || count == 0) return 0;
  readRecord_ = OVERLAPPED{};
  readRecord_.hEvent = readDone_.get();
  DWORD got = 0;
  if (ReadFile(port_.get(), buffer, count, &got, &readRecord_)) return got;
  if (GetLastError() != ERROR_IO_PENDING) return 0;
  // The time-outs make the read return at once with what is waiting; the limit only
  // guards against a device that keeps it pending all the same.
  return Finish(port_.get(), readRecord_, kOperationGrace);
}

TDeviceWrite Win32Device::Write(const char* data, std::size_t size) {
  std::lock_guard lock(writeLock_);
  if (!port_) return {0, true};
  if (writing_ || size == 0) return {};
  // The bytes stay here until the write has ended: the caller may drop its own.
  inFlight_.assign(data, size);
  writeRecord_ = OVERLAPPED{};
  writeRecord_.hEvent = writeDone_.get();
  DWORD written = 0;
  if (WriteFile(port_.get(), inFlight_.data(), static_cast<DWORD>(inFlight_.size()), &written, &writeRecord_)) {
    inFlight_.clear();
    return {written, false};
  }
  if (GetLastError() == ERROR_IO_PENDING) {
    writing_ = true;
    return {size, false};
  }
  // The device refuses writes (it is gone): nothing more can go out.
  inFlight_.clear();
  return {0, true};
}

std::optional<std::uint32_t> Win32Device::OutputQueued() {
  COMSTAT status{};
  DWORD errors = 0;
  if (!port_ || !ClearCommError(port_.get(), &errors, &status)) return std::nullopt;
  return status.cbOutQue;
}

void Win32Device::PurgeOutput() {
  if (!port_) return;
  PurgeComm(port_.get(), PURGE_TXABORT | PURGE_TXCLEAR);
  std::lock_guard lock(writeLock_);
  if (writing_) {
    // Aborted by the purge; its record must be free before the bytes go.
    Finish(port_.get(), writeRecord_, kOperationGrace);
    writing_ = false;
  }
  inFlight_.clear();
}

void Win32Device::Close() {
  if (!port_) return;
  // A new event mask ends the pending wait for port events (with
  // ERROR_OPERATION_ABORTED); its record must be free before the device closes, as must
  // a write's.
  SetCommMask(port_.get(), 0);
  if (commArmed_) Finish(port_.get(), commRecord_, kOperationGrace);
  commArmed_ = false;
  if (WriteInProgress()) PurgeOutput();
  port_.reset();
  guard_.Release();
}

}  // namespace

TDeviceOpening OpenSerialDevice(const std::string& PortName, const TLineSettings& Line) {
  TDeviceOpening opening;
  // Made before the port is taken, as the events it holds can throw.
  auto device = std::make_unique<Win32Device>();
  if (device->Open(PortName, Line, opening.Error)) opening.Device = std::move(device);
  return opening;
}

}  // namespace zandrel
