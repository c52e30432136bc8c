// The worker, the same on every platform: its thread's life, its event loop over the
// device, the merge of injected events, the hand-over to the main thread, the queue of
// output the device has not taken yet, and the drains at the close.

#include "serial/comm_thread.h"

#include <algorithm>

#include "base/handover.h"
#include "serial/worker_priority.h"

namespace zandrel {

namespace {

// The line until the component's SetParams, which comes before the start.
constexpr TLineSettings kInitialLine{9600, 8, ptEVEN, sbONE};

constexpr std::chrono::milliseconds kDriverDrainMargin{50};
constexpr std::chrono::milliseconds kDriverDrainCeiling{2000};

}  // namespace

void ReportPortEvent(std::uint32_t EventMask, std::uint32_t ModemStatus, std::uint32_t Waiting,
                     const TReceiveHandler& OnReceive, const TStatusHandler& OnStatus) {
  if (EventMask & EV_RXCHAR) {
    if (OnReceive) OnReceive(Waiting);
    EventMask &= ~EV_RXCHAR;
  }
  if (EventMask != 0 && OnStatus) OnStatus(EventMask, ModemStatus);
}

std::chrono::microseconds DriverDrainLimit(std::uint32_t Queued, std::uint32_t Baud) {
  if (Baud == 0) return std::chrono::microseconds(0);
  const auto lineTime = std::chrono::microseconds((static_cast<std::int64_t>(Queued) + 16) * 10 * 1000000 / Baud);
  return std::min<std::chrono::microseconds>(2 * lineTime + kDriverDrainMargin, kDriverDrainCeiling);
}

TCommThread::TCommThread(const std::string& PortName) {
  TDeviceOpening opening = OpenSerialDevice(PortName, kInitialLine);
  FDevice = std::move(opening.Device);
  FOpenError = std::move(opening.Error);
  FOpen = FDevice != nullptr;
}

TCommThread::TCommThread(std::unique_ptr<TSerialDevice> Device) : FDevice(std::move(Device)) {
  FOpen = FDevice != nullptr;
}

TCommThread::~TCommThread() {
  if (FThread.joinable()) {
    StopThread();
    WaitFor();
  }
  CloseDevice();  // a worker that never ran still holds its device
}

bool TCommThread::IsOpen() const { return FOpen; }

const TComErrorInfo& TCommThread::OpenError() const { return FOpenError; }

const TComErrorInfo& TCommThread::CloseReport() const { return FCloseReport; }

TComErrorInfo TCommThread::LostError() const {
  std::lock_guard lock(FLostLock);
  return FLostError;
}

void TCommThread::NoteLost(const TComErrorInfo& Error) {
  std::lock_guard lock(FLostLock);
  if (FLostError.Code != 0 || !FLostError.Text.empty()) return;
  FLostError = Error;
  if (FLostError.Text.empty()) FLostError.Text = "the device went away";
}

TComErrorInfo TCommThread::SetParams(std::uint32_t Baud, std::uint8_t DataBits, TParity Parity, TStopBit StopBits) {
  if (!FOpen) return {};
  const TLineApplied applied = FDevice->ApplyLine({Baud, DataBits, Parity, StopBits});
  // The device's word for the rate it runs at: one it refused leaves the last.
  if (applied.Rate != 0) FBaud = applied.Rate;
  FLineNote = applied.Note;
  return applied.Error;
}

void TCommThread::SetupComm(std::uint32_t InQueue, std::uint32_t OutQueue) {
  if (FOpen) FDevice->RecommendQueueSizes(InQueue, OutQueue);
}

void TCommThread::Resume() {
  if (!FOpen || FThread.joinable()) return;
  // Once Execute has returned, the thread touches nothing of this object: a worker whose
  // thread is let go (WaitFor) may be destroyed while the thread still ends.
  FThread = std::thread([this, ended = FEnded] {
    Execute();
    ended->Signal();
  });
}

void TCommThread::StopThread() {
  FOnReceive = nullptr;
  FStopRequested = true;
  FWake.Signal();
}

void TCommThread::WaitFor() {
  if (!FThread.joinable()) return;
  HandOverQueue::Main().DrainUntil(*FEnded);
  // The device is closed (its close reported what the driver kept); the thread has
  // nothing left to do but end, which the system may hold up for an operation the
  // driver never gave back.
  if (FCloseReport.Code != 0) {
    FThread.detach();
    return;
  }
  FThread.join();
}

std::uint32_t TCommThread::ReadData(char* Buffer, std::uint32_t Count) {
  if (!FOpen || Count == 0) return 0;
  return FDevice->Read(Buffer, Count);
}

std::optional<NativeWaitable> TCommThread::InputReadiness() const {
  if (!FOpen) return std::nullopt;
  return FDevice->InputReadiness();
}

std::uint32_t TCommThread::InputWaiting() {
  if (!FOpen) return 0;
  return FDevice->InputWaiting();
}

void TCommThread::TakeInput() {
  if (FInputTaken || FInputGivenBack || !FOpen || !FDevice->InputReadiness()) return;
  // The worker's wait that runs now still watches for bytes; the next one does not. What
  // that wait hands over the main thread reads as ever, so nothing is lost either way.
  FInputTaken = true;
}

void TCommThread::GiveInputBack() {
  FInputGivenBack = true;
  // The worker is woken to watch for received bytes again.
  if (FInputTaken.exchange(false)) FWake.Signal();
}

std::uint32_t TCommThread::WriteData(const char* Buffer, std::uint32_t Count) {
  if (!FOpen || Count == 0) return 0;
  std::lock_guard lock(FOutLock);
  std::size_t taken = 0;
  // Queued bytes go first, so that the order is kept.
  if (!FOut.empty() && !FlushOut()) return 0;
  if (FOut.empty()) {
    const TDeviceWrite write = FDevice->Write(Buffer, Count);
    taken = write.Taken;
    if (write.Refused) {
      NoteLost(write.Error);
      return static_cast<std::uint32_t>(taken);
    }
  }
  if (taken < Count) {
    FOut.append(Buffer + taken, Count - taken);
    FOutPending = true;
    FWake.Signal();  // the worker adds the device's room for output to its wait
  }
  return static_cast<std::uint32_t>(taken);
}

void TCommThread::HandleEvents() {
  const std::uint32_t waiting = FDevice->InputWaiting();
  if ((FEventMask & EV_RXCHAR) && !FOnReceive && waiting > 0) {
    // Nobody takes these bytes (the port is closing). Read them away, or a device whose
    // wait reports waiting input for as long as there is any would wake the worker at
    // once, again and again.
    std::string scrap(waiting, '\0');
    FDevice->Read(scrap.data(), waiting);
  }
  // Received bytes are looked for after every event, whatever its bits: a driver may
  // signal EV_RXCHAR only for the first byte of a burst, or with another event, and the
  // bytes that came later would otherwise wait for an event that may never come.
  const std::uint32_t mask = waiting > 0 && FOnReceive ? FEventMask | EV_RXCHAR : FEventMask;
  ReportPortEvent(mask, FModemStatus, waiting, FOnReceive, FOnStatus);
  // A read may give fewer bytes than are waiting: read on until the queue is empty, or
  // until a round takes nothing (a handler that does not read).
  for (std::uint32_t left = waiting > 0 ? FDevice->InputWaiting() : 0; left > 0 && FOnReceive;) {
    FOnReceive(left);
    const std::uint32_t now = FDevice->InputWaiting();
    if (now >= left) break;
    left = now;
  }
}

void TCommThread::InjectEvent(std::uint32_t EventMask, std::uint32_t ModemStatus) {
  FInjectedStatus = ModemStatus;
  FInjectedMask |= EventMask;
  FWake.Signal();
}

bool TCommThread::FlushOut() {
  if (FOut.empty()) return true;
  const TDeviceWrite write = FDevice->Write(FOut.data() + FOutStart, FOut.size() - FOutStart);
  FOutStart += write.Taken;
  if (write.Refused) NoteLost(write.Error);
  if (write.Refused || FOutStart == FOut.size()) {
    FOut.clear();
    FOutStart = 0;
  } else if (FOutStart > FOut.size() / 2) {
    FOut.erase(0, FOutStart);
    FOutStart = 0;
  }
  FOutPending = !FOut.empty();
  return !write.Refused;
}

void TCommThread::DropOut() {
  std::lock_guard lock(FOutLock);
  FOut.clear();
  FOutStart = 0;
  FOutPending = false;
}

void TCommThread::WaitForStop() {
  while (!FStopRequested) {
    FWake.WaitUntil(kNoDeadline);
    FWake.Reset();
  }
}

void TCommThread::Execute() {
  RaiseWorkerPriority();
  int abortedRun = 0;  // waits in a row that ended for nothing
  std::chrono::steady_clock::time_point abortedRunStart;
  TComErrorInfo firstAbort;
  for (;;) {
    // Also between hand-overs: a stop never waits for another port event.
    if (FStopRequested) break;
    const TDeviceWait wait =
        FDevice->Wait(&FWake, {.PortEvents = true, .Output = FOutPending, .LeaveInput = FInputTaken}, kNoDeadline);
    if (wait.Failed) {
      // The device can no longer be waited on. It stays open, as the main thread may
      // still write and read it, until the stop.
      WaitForStop();
      break;
    }
    // Reset before the flags are looked at: whoever signals after this sets its flag
    // first, and the next wait returns at once.
    if (wait.WokenUp) FWake.Reset();
    // The stop wins over everything else that came with it.
    if (FStopRequested) break;

    // Sampled as the wait began, as the status handler expects the lines before the change.
    if (wait.ModemStatus) FModemStatus = *wait.ModemStatus;
    std::uint32_t mask = wait.Events;
    if (const std::uint32_t injected = FInjectedMask.exchange(0); injected != 0) {
      mask |= injected;
      FModemStatus = FInjectedStatus;
    }
    if (wait.Writable && FOutPending) {
      std::lock_guard lock(FOutLock);
      FlushOut();
    }
    TComErrorInfo goneError = wait.Error;
    bool gone = wait.Gone;
    if (!wait.WokenUp && !wait.Writable && !wait.Gone && mask == 0 && !FGone) {
      if (abortedRun++ == 0) {
        abortedRunStart = std::chrono::steady_clock::now();
        firstAbort = wait.Error;
      }
      if (abortedRun >= kAbortedRunLimit) {
        if (std::chrono::steady_clock::now() - abortedRunStart <= kAbortedRunWindow) {
          gone = true;
          goneError = firstAbort;
          goneError.Text = (goneError.Text.empty() ? std::string("the driver") : goneError.Text) + ", " +
                           std::to_string(abortedRun) + " waits in a row";
        }
        abortedRun = 0;
      }
    } else {
      abortedRun = 0;
    }
    if (gone) {
      // For good: what is queued can no longer go out. Injected events still come
      // through, and the stop ends the worker as ever. The main thread is woken to find
      // out (LostError).
      FGone = true;
      DropOut();
      NoteLost(goneError);
      HandOverQueue::Main().Synchronize([] {});
    }
    if (mask != 0) {
      FEventMask = mask;
      HandOverQueue::Main().Synchronize([this] { HandleEvents(); });
    }
  }

  LowerWorkerPriority();  // the stop is no hurry
  DrainOut();
  CloseDevice();
}

void TCommThread::DrainOut() {
  if (FGone) {
    DropOut();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kQueuedOutputDrainLimit;
  for (;;) {
    {
      std::lock_guard lock(FOutLock);
      if (!FlushOut()) return;  // refused: nothing is left to wait for
      if (FOut.empty() && !FDevice->WriteInProgress()) return;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    const TDeviceWait wait = FDevice->Wait(nullptr, {.Output = true}, deadline);
    if (wait.Failed || wait.Gone) break;
  }
  // Dropped from the device's own queue too, so that its close does not wait for it
  // either.
  FDevice->PurgeOutput();
  DropOut();
}

// The system's own close may wait for the backlog as well, but not to be relied on
// either way: Linux waits only as long as the port's closing_wait allows (and with it set
// to none throws the rest away), and a line that does not move would hold it up.
void TCommThread::DrainDriver() {
  if (FGone || FBaud == 0) return;
  const std::optional<std::uint32_t> queued = FDevice->OutputQueued();
  if (!queued) return;
  const auto deadline = std::chrono::steady_clock::now() + DriverDrainLimit(*queued, FBaud);
  while (FDevice->OutputQueued().value_or(0) > 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      FDevice->PurgeOutput();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TCommThread::CloseDevice() {
  if (!FOpen) return;
  DrainDriver();  // what the device still holds goes out first, within its limit
  FCloseReport = FDevice->Close();
  FOpen = false;
}

}  // namespace zandrel
