// The worker on Windows: the device opened exclusively for overlapped I/O, an overlapped
// WaitCommEvent that the thread waits on together with the stop event, overlapped reads
// served at once from the input queue, and overlapped writes issued one at a time in
// order, the rest queued for the worker to issue as each one completes.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/handover.h"
#include "base/wake_up.h"
#include "serial/comm_thread.h"
#include "serial/win32_port_guard.h"
#include "serial/win32_unique_handle.h"

namespace zandrel {

namespace {

// The events the worker asks the device for (0x01B9).
constexpr DWORD kPortEvents = EV_RXCHAR | EV_CTS | EV_DSR | EV_RLSD | EV_ERR | EV_RING;

// Queue sizes recommended at the open, before the component's own.
constexpr DWORD kInitialQueue = 512;

HANDLE Handle(const WakeUp& wake) { return reinterpret_cast<HANDLE>(wake.Native()); }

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
void SetLine(DCB& dcb, std::uint32_t baud, std::uint8_t dataBits, TParity parity, TStopBit stopBits) {
  dcb.BaudRate = baud;
  dcb.ByteSize = dataBits;
  dcb.Parity = static_cast<BYTE>(parity);
  dcb.StopBits = static_cast<BYTE>(stopBits);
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

// Waits for a pending operation to end, at most `limit`; cancels it when it has not by
// then, so that its record is free to reuse or drop.
void Finish(HANDLE port, OVERLAPPED& record, std::chrono::milliseconds limit) {
  DWORD count, error;
  if (WaitForSingleObject(record.hEvent, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0 &&
      Collect(port, record, count, error) != Outcome::Pending)
    return;
  CancelIoEx(port, &record);
  GetOverlappedResult(port, &record, &count, TRUE);
}

}  // namespace

struct TCommThread::Device {
  // Made with the object, so that a stop requested before the thread runs is seen.
  WakeUp Stop;
  WakeUp Wake;   // an injected event is waiting
  WakeUp Ended;  // signalled by the worker as its last step, after the device is closed

  UniqueHandle Port;
  PortGuard Guard;  // taken with the port, given up after it is closed
  TComErrorInfo Error;
  DCB Dcb{};                  // the line state last written
  std::uint32_t Baud = 9600;  // the line's rate, for the drain wait at the close

  // WaitCommEvent's record and the bits it stores.
  UniqueHandle CommDone = MakeEvent(true);
  OVERLAPPED CommRecord{};
  DWORD CommBits = 0;
  bool CommArmed = false;
  bool Gone = false;  // worker only: the device cannot be waited on any more

  UniqueHandle ReadDone = MakeEvent(false);
  OVERLAPPED ReadRecord{};

  // Writes: one in flight at a time (its bytes kept alive here until it completes), the
  // bytes handed over meanwhile queued behind it. Issued by the main thread when nothing
  // is in flight, by the worker when the one in flight completes; the lock keeps that in
  // order.
  std::mutex OutLock;
  UniqueHandle WriteDone = MakeEvent(false);
  OVERLAPPED WriteRecord{};
  std::string InFlight;
  std::string Out;
  bool Writing = false;

  std::atomic<std::uint32_t> InjectedMask{0};
  std::atomic<std::uint32_t> InjectedStatus{0};

  std::thread Worker;

  void ApplyLine() { SetCommState(Port.get(), &Dcb); }

  // Empties both queues and ends what is pending on them, then DTR and RTS low.
  void ResetPort() {
    PurgeComm(Port.get(), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    EscapeCommFunction(Port.get(), CLRDTR);
    EscapeCommFunction(Port.get(), CLRRTS);
  }

  // With OutLock held: issues queued bytes while nothing is in flight. Returns what
  // completed at once.
  DWORD StartWrite() {
    DWORD done = 0;
    while (!Writing && !Out.empty()) {
      InFlight.swap(Out);
      Out.clear();
      WriteRecord = OVERLAPPED{};
      WriteRecord.hEvent = WriteDone.get();
      DWORD written = 0;
      if (WriteFile(Port.get(), InFlight.data(), static_cast<DWORD>(InFlight.size()), &written, &WriteRecord)) {
        done += written;
        InFlight.clear();
      } else if (GetLastError() == ERROR_IO_PENDING) {
        Writing = true;
      } else {
        // The device refuses writes (it is gone): nothing more can go out.
        InFlight.clear();
        Out.clear();
      }
    }
    return done;
  }

  // With OutLock held, when WriteDone was seen set.
  void WriteEnded() {
    DWORD count, error;
    if (!Writing) {
      ResetEvent(WriteDone.get());  // set by a write that completed at once
      return;
    }
    if (Collect(Port.get(), WriteRecord, count, error) == Outcome::Pending) return;
    Writing = false;
    InFlight.clear();
    StartWrite();
  }

  // At the stop: what is queued or in flight goes out for at most kDrainLimit in all, so
  // that a line that does not move cannot hold up the Close that waits for this; what is
  // left then is dropped from the device's queue too.
  static constexpr std::chrono::milliseconds kDrainLimit{200};

  void DrainOut() {
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    std::unique_lock lock(OutLock);
    while (Writing || !Out.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || Gone) break;
      lock.unlock();
      const DWORD r = WaitForSingleObject(WriteDone.get(), static_cast<DWORD>(left.count()) + 1);
      lock.lock();
      if (r == WAIT_OBJECT_0) WriteEnded();
    }
    if (Writing) {
      PurgeComm(Port.get(), PURGE_TXABORT | PURGE_TXCLEAR);
      Finish(Port.get(), WriteRecord, std::chrono::milliseconds(1000));
      Writing = false;
    }
    InFlight.clear();
    Out.clear();
  }

  // Before the close: wait until the device has put on the line what its output queue
  // holds, for at most twice that backlog's line time plus a margin (2 s at most); after
  // that, whatever is left is purged so that the close cannot hang on a stuck line.
  static constexpr std::chrono::milliseconds kDriverDrainMargin{50};
  static constexpr std::chrono::milliseconds kDriverDrainLimit{2000};

  void DrainDriver() {
    if (Gone || Baud == 0) return;
    COMSTAT status{};
    DWORD errors = 0;
    if (!ClearCommError(Port.get(), &errors, &status) || status.cbOutQue == 0) return;
    const auto lineTime =
        std::chrono::microseconds((static_cast<std::int64_t>(status.cbOutQue) + 16) * 10 * 1000000 / Baud);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::min<std::chrono::microseconds>(2 * lineTime + kDriverDrainMargin, kDriverDrainLimit);
    while (ClearCommError(Port.get(), &errors, &status) && status.cbOutQue > 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        PurgeComm(Port.get(), PURGE_TXABORT | PURGE_TXCLEAR);
        return;
      }
      Sleep(1);
    }
  }

  // Worker, after the stop: ends the pending wait for port events. A new event mask ends
  // it (with ERROR_OPERATION_ABORTED); its record must be free before the device closes.
  void Disarm() {
    SetCommMask(Port.get(), 0);
    if (CommArmed) Finish(Port.get(), CommRecord, std::chrono::milliseconds(1000));
    CommArmed = false;
  }
};

TCommThread::TCommThread(const std::string& PortName) : FDevice(std::make_unique<Device>()) {
  Device& d = *FDevice;
  d.Port.reset(CreateFileA(PortName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr));
  if (!d.Port) {
    const int code = static_cast<int>(GetLastError());
    d.Error = {code, SystemErrorText(code)};
    return;
  }
  if (!d.Guard.Take(PortName)) {
    // Another opening has the port, and the system let us in all the same (Wine): refuse
    // as Windows refuses a port that is held.
    d.Port.reset();
    d.Error = {ERROR_ACCESS_DENIED, SystemErrorText(ERROR_ACCESS_DENIED)};
    return;
  }
  HANDLE port = d.Port.get();

  // Initial line state: 9600 8E1 raw; the component's SetParams follows before the start.
  d.Dcb.DCBlength = sizeof d.Dcb;
  GetCommState(port, &d.Dcb);
  SetLine(d.Dcb, 9600, 8, ptEVEN, sbONE);
  ::SetupComm(port, kInitialQueue, kInitialQueue);
  d.ApplyLine();

  // A read returns at once with what the input queue holds (ReadData asks only for what
  // is waiting); writes have no time limit (the stop bounds them instead).
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  SetCommTimeouts(port, &timeouts);

  SetCommMask(port, kPortEvents);
  d.ResetPort();
}

TCommThread::~TCommThread() {
  Device& d = *FDevice;
  if (d.Worker.joinable()) {
    StopThread();
    WaitFor();
  }
  d.Port.reset();
  d.Guard.Release();
}

bool TCommThread::IsOpen() const { return static_cast<bool>(FDevice->Port); }

const TComErrorInfo& TCommThread::OpenError() const { return FDevice->Error; }

void TCommThread::SetParams(std::uint32_t Baud, std::uint8_t DataBits, TParity Parity, TStopBit StopBits) {
  Device& d = *FDevice;
  if (!d.Port) return;
  d.Dcb.DCBlength = sizeof d.Dcb;
  GetCommState(d.Port.get(), &d.Dcb);
  SetLine(d.Dcb, Baud, DataBits, Parity, StopBits);
  d.ApplyLine();
  d.Baud = Baud;
}

void TCommThread::SetupComm(std::uint32_t InQueue, std::uint32_t OutQueue) {
  if (FDevice->Port) ::SetupComm(FDevice->Port.get(), InQueue, OutQueue);
}

void TCommThread::Resume() {
  Device& d = *FDevice;
  if (!d.Port || d.Worker.joinable()) return;
  d.Worker = std::thread([this] { Execute(); });
}

void TCommThread::StopThread() {
  FOnReceive = nullptr;
  FDevice->Stop.Signal();
}

void TCommThread::WaitFor() {
  Device& d = *FDevice;
  if (!d.Worker.joinable()) return;
  HandOverQueue::Main().DrainUntil(d.Ended);
  d.Worker.join();
}

std::uint32_t TCommThread::ReadData(char* Buffer, std::uint32_t Count) {
  Device& d = *FDevice;
  if (!d.Port || Count == 0) return 0;
  d.ReadRecord = OVERLAPPED{};
  d.ReadRecord.hEvent = d.ReadDone.get();
  DWORD got = 0;
  if (ReadFile(d.Port.get(), Buffer, Count, &got, &d.ReadRecord)) return got;
  if (GetLastError() != ERROR_IO_PENDING) return 0;
  // The time-outs make the read return at once with what is waiting; the limit only
  // guards against a device that keeps it pending all the same.
  if (WaitForSingleObject(d.ReadDone.get(), 1000) != WAIT_OBJECT_0) CancelIoEx(d.Port.get(), &d.ReadRecord);
  if (!GetOverlappedResult(d.Port.get(), &d.ReadRecord, &got, TRUE) && got == 0) return 0;
  return got;
}

std::uint32_t TCommThread::WriteData(const char* Buffer, std::uint32_t Count) {
  Device& d = *FDevice;
  if (!d.Port || Count == 0) return 0;
  std::lock_guard lock(d.OutLock);
  d.Out.append(Buffer, Count);
  // Behind a write in flight the bytes wait for the worker; otherwise they go now.
  return d.StartWrite();
}

void TCommThread::HandleEvents() {
  Device& d = *FDevice;
  COMSTAT status{};
  DWORD errors = 0;
  // Clears a line-error condition, which would otherwise stop the device; the error
  // itself reaches the handlers only as EV_ERR.
  ClearCommError(d.Port.get(), &errors, &status);
  ReportPortEvent(FEventMask, FModemStatus, status.cbInQue, FOnReceive, FOnStatus);
}

void TCommThread::InjectEvent(std::uint32_t EventMask, std::uint32_t ModemStatus) {
  Device& d = *FDevice;
  d.InjectedStatus = ModemStatus;
  d.InjectedMask |= EventMask;
  d.Wake.Signal();
}

void TCommThread::Execute() {
  Device& d = *FDevice;
  HANDLE port = d.Port.get();
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);

  enum Source { kStop, kComm, kWrite, kWake };
  for (;;) {
    // Also between hand-overs: a stop never waits for another port event.
    if (d.Stop.IsSignalled()) break;
    std::uint32_t mask = 0;
    if (!d.CommArmed && !d.Gone) {
      d.CommRecord = OVERLAPPED{};
      d.CommRecord.hEvent = d.CommDone.get();
      d.CommBits = 0;
      // Arming resets the record's event.
      if (WaitCommEvent(port, &d.CommBits, &d.CommRecord)) {
        mask |= d.CommBits;  // an event was already there
      } else if (GetLastError() == ERROR_IO_PENDING) {
        d.CommArmed = true;
      } else {
        // The device can no longer be waited on (removed, say). Leave it out of the
        // wait; the stop, writes and injected events still come through.
        d.Gone = true;
      }
    }
    // Sampled right after arming: while the wait is pending this is the lines' state
    // before the change that will end it, which is what the status handler expects.
    DWORD modem = 0;
    if (!d.Gone && GetCommModemStatus(port, &modem)) FModemStatus = modem;

    if (mask == 0) {
      // The stop first, so that it wins over everything else that is signalled.
      HANDLE handles[4];
      Source sources[4];
      DWORD n = 0;
      handles[n] = Handle(d.Stop), sources[n++] = kStop;
      if (d.CommArmed) handles[n] = d.CommDone.get(), sources[n++] = kComm;
      handles[n] = d.WriteDone.get(), sources[n++] = kWrite;
      handles[n] = Handle(d.Wake), sources[n++] = kWake;
      const DWORD r = WaitForMultipleObjects(n, handles, FALSE, INFINITE);
      if (r >= WAIT_OBJECT_0 + n) {
        // The handles are ours and stay valid while we run; this does not happen. Should
        // it, wait for the stop alone rather than spin.
        WaitForSingleObject(Handle(d.Stop), INFINITE);
        break;
      }
      const Source source = sources[r - WAIT_OBJECT_0];
      if (source == kStop) break;
      if (source == kComm) {
        DWORD count, error;
        switch (Collect(port, d.CommRecord, count, error)) {
          case Outcome::Pending:
            break;
          case Outcome::Done:
            d.CommArmed = false;
            mask |= d.CommBits;  // no bits when the mask was changed under the wait
            break;
          case Outcome::Failed:
            d.CommArmed = false;
            // Aborted (ERROR_OPERATION_ABORTED) by a purge or a mask change: arm again.
            // Anything else means the device is gone.
            if (error != ERROR_OPERATION_ABORTED) d.Gone = true;
            break;
        }
      } else if (source == kWrite) {
        std::lock_guard lock(d.OutLock);
        d.WriteEnded();
      } else {
        d.Wake.Reset();
      }
    }

    if (const std::uint32_t injected = d.InjectedMask.exchange(0); injected != 0) {
      mask |= injected;
      FModemStatus = d.InjectedStatus;
    }
    if (mask != 0) {
      FEventMask = mask;
      HandOverQueue::Main().Synchronize([this] { HandleEvents(); });
    }
  }

  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
  d.Disarm();
  d.DrainOut();
  d.DrainDriver();
  d.Port.reset();
  d.Guard.Release();
  d.Ended.Signal();
}

}  // namespace zandrel
