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

void ReportPortEvent(std::uint32_t EventMask, std::uint32_t ModemStatus, std::uint32_t waiting,
                     const TReceiveHandler& on_receive, const TStatusHandler& on_status) {
  if (EventMask & EV_RXCHAR) {
    if (on_receive) on_receive(waiting);
    EventMask &= ~EV_RXCHAR;
  }
  if (EventMask != 0 && on_status) on_status(EventMask, ModemStatus);
}

std::chrono::microseconds DriverDrainLimit(std::uint32_t queued, std::uint32_t Baud) {
  if (Baud == 0) return std::chrono::microseconds(0);
  const auto line_time = std::chrono::microseconds((static_cast<std::int64_t>(queued) + 16) * 10 * 1000000 / Baud);
  return std::min<std::chrono::microseconds>(2 * line_time + kDriverDrainMargin, kDriverDrainCeiling);
}

TCommThread::TCommThread(const std::string& PortName) {
  TDeviceOpening opening = OpenSerialDevice(PortName, kInitialLine);
  device_ = std::move(opening.device);
  open_error_ = std::move(opening.error);
  open_ = device_ != nullptr;
}

TCommThread::TCommThread(std::unique_ptr<TSerialDevice> device) : device_(std::move(device)) {
  open_ = device_ != nullptr;
}

TCommThread::~TCommThread() {
  if (FThread.joinable()) {
    StopThread();
    WaitFor();
  }
  CloseDevice();  // a worker that never ran still holds its device
}

bool TCommThread::IsOpen() const { return open_; }

const TComErrorInfo& TCommThread::OpenError() const { return open_error_; }

const TComErrorInfo& TCommThread::CloseReport() const { return close_report_; }

TComErrorInfo TCommThread::LostError() const {
  std::lock_guard lock(lost_lock_);
  return lost_error_;
}

void TCommThread::NoteLost(const TComErrorInfo& error) {
  std::lock_guard lock(lost_lock_);
  if (lost_error_.code != 0 || !lost_error_.text.empty()) return;
  lost_error_ = error;
  if (lost_error_.text.empty()) lost_error_.text = "the device went away";
}

TComErrorInfo TCommThread::SetParams(std::uint32_t Baud, std::uint8_t DataBits, TParity Parity, TStopBit StopBits) {
  if (!open_) return {};
  const TLineApplied applied = device_->ApplyLine({Baud, DataBits, Parity, StopBits});
  // The device's word for the rate it runs at: one it refused leaves the last.
  if (applied.rate != 0) FBaud = applied.rate;
  line_note_ = applied.note;
  return applied.error;
}

void TCommThread::SetupComm(std::uint32_t in_queue, std::uint32_t out_queue) {
  if (open_) device_->RecommendQueueSizes(in_queue, out_queue);
}

void TCommThread::Resume() {
  if (!open_ || FThread.joinable()) return;
  // Once Execute has returned, the thread touches nothing of this object: a worker whose
  // thread is let go (WaitFor) may be destroyed while the thread still ends.
  FThread = std::thread([this, ended = ended_] {
    Execute();
    ended->Signal();
  });
}

void TCommThread::StopThread() {
  FOnReceive = nullptr;
  stop_requested_ = true;
  wake_.Signal();
}

void TCommThread::WaitFor() {
  if (!FThread.joinable()) return;
  HandOverQueue::Main().DrainUntil(*ended_);
  // The device is closed (its close reported what the driver kept); the thread has
  // nothing left to do but end, which the system may hold up for an operation the
  // driver never gave back.
  if (close_report_.code != 0) {
    FThread.detach();
    return;
  }
  FThread.join();
}

std::uint32_t TCommThread::ReadData(char* Buffer, std::uint32_t Count) {
  if (!open_ || Count == 0) return 0;
  return device_->Read(Buffer, Count);
}

std::optional<NativeWaitable> TCommThread::InputReadiness() const {
  if (!open_) return std::nullopt;
  return device_->InputReadiness();
}

std::uint32_t TCommThread::InputWaiting() {
  if (!open_) return 0;
  return device_->InputWaiting();
}

void TCommThread::TakeInput() {
  if (input_taken_ || input_given_back_ || !open_ || !device_->InputReadiness()) return;
  // The worker's wait that runs now still watches for bytes; the next one does not. What
  // that wait hands over the main thread reads as ever, so nothing is lost either way.
  input_taken_ = true;
}

void TCommThread::GiveInputBack() {
  input_given_back_ = true;
  // The worker is woken to watch for received bytes again.
  if (input_taken_.exchange(false)) wake_.Signal();
}

std::uint32_t TCommThread::WriteData(const char* Buffer, std::uint32_t Count) {
  if (!open_ || Count == 0) return 0;
  std::lock_guard lock(out_lock_);
  std::size_t taken = 0;
  // Queued bytes go first, so that the order is kept.
  if (!out_.empty() && !FlushOut()) return 0;
  if (out_.empty()) {
    const TDeviceWrite write = device_->Write(Buffer, Count);
    taken = write.taken;
    if (write.refused) {
      NoteLost(write.error);
      return static_cast<std::uint32_t>(taken);
    }
  }
  if (taken < Count) {
    out_.append(Buffer + taken, Count - taken);
    out_pending_ = true;
    wake_.Signal();  // the worker adds the device's room for output to its wait
  }
  return static_cast<std::uint32_t>(taken);
}

void TCommThread::HandleEvents() {
  const std::uint32_t waiting = device_->InputWaiting();
  if ((FEventMask & EV_RXCHAR) && !FOnReceive && waiting > 0) {
    // Nobody takes these bytes (the port is closing). Read them away, or a device whose
    // wait reports waiting input for as long as there is any would wake the worker at
    // once, again and again.
    std::string scrap(waiting, '\0');
    device_->Read(scrap.data(), waiting);
  }
  // Received bytes are looked for after every event, whatever its bits: a driver may
  // signal EV_RXCHAR only for the first byte of a burst, or with another event, and the
  // bytes that came later would otherwise wait for an event that may never come.
  const std::uint32_t mask = waiting > 0 && FOnReceive ? FEventMask | EV_RXCHAR : FEventMask;
  ReportPortEvent(mask, FModemStatus, waiting, FOnReceive, FOnStatus);
  // A read may give fewer bytes than are waiting: read on until the queue is empty, or
  // until a round takes nothing (a handler that does not read).
  for (std::uint32_t left = waiting > 0 ? device_->InputWaiting() : 0; left > 0 && FOnReceive;) {
    FOnReceive(left);
    const std::uint32_t now = device_->InputWaiting();
    if (now >= left) break;
    left = now;
  }
}

void TCommThread::InjectEvent(std::uint32_t EventMask, std::uint32_t ModemStatus) {
  injected_status_ = ModemStatus;
  injected_mask_ |= EventMask;
  wake_.Signal();
}

bool TCommThread::FlushOut() {
  if (out_.empty()) return true;
  const TDeviceWrite write = device_->Write(out_.data() + out_start_, out_.size() - out_start_);
  out_start_ += write.taken;
  if (write.refused) NoteLost(write.error);
  if (write.refused || out_start_ == out_.size()) {
    out_.clear();
    out_start_ = 0;
  } else if (out_start_ > out_.size() / 2) {
    out_.erase(0, out_start_);
    out_start_ = 0;
  }
  out_pending_ = !out_.empty();
  return !write.refused;
}

void TCommThread::DropOut() {
  std::lock_guard lock(out_lock_);
  out_.clear();
  out_start_ = 0;
  out_pending_ = false;
}

void TCommThread::WaitForStop() {
  while (!stop_requested_) {
    wake_.WaitUntil(kNoDeadline);
    wake_.Reset();
  }
}

void TCommThread::Execute() {
  RaiseWorkerPriority();
  int aborted_run = 0;  // waits in a row that ended for nothing
  std::chrono::steady_clock::time_point aborted_run_start;
  TComErrorInfo first_abort;
  for (;;) {
    // Also between hand-overs: a stop never waits for another port event.
    if (stop_requested_) break;
    const TDeviceWait wait =
        device_->Wait(&wake_, {.port_events = true, .output = out_pending_, .leave_input = input_taken_}, kNoDeadline);
    if (wait.failed) {
      // The device can no longer be waited on. It stays open, as the main thread may
      // still write and read it, until the stop.
      WaitForStop();
      break;
    }
    // Reset before the flags are looked at: whoever signals after this sets its flag
    // first, and the next wait returns at once.
    if (wait.woken_up) wake_.Reset();
    // The stop wins over everything else that came with it.
    if (stop_requested_) break;

    // Sampled as the wait began, as the status handler expects the lines before the change.
    if (wait.ModemStatus) FModemStatus = *wait.ModemStatus;
    std::uint32_t mask = wait.events;
    if (const std::uint32_t injected = injected_mask_.exchange(0); injected != 0) {
      mask |= injected;
      FModemStatus = injected_status_;
    }
    if (wait.writable && out_pending_) {
      std::lock_guard lock(out_lock_);
      FlushOut();
    }
    TComErrorInfo gone_error = wait.error;
    bool gone = wait.gone;
    if (!wait.woken_up && !wait.writable && !wait.gone && mask == 0 && !gone_) {
      if (aborted_run++ == 0) {
        aborted_run_start = std::chrono::steady_clock::now();
        first_abort = wait.error;
      }
      if (aborted_run >= kAbortedRunLimit) {
        if (std::chrono::steady_clock::now() - aborted_run_start <= kAbortedRunWindow) {
          gone = true;
          gone_error = first_abort;
          gone_error.text = (gone_error.text.empty() ? std::string("the driver") : gone_error.text) + ", " +
                            std::to_string(aborted_run) + " waits in a row";
        }
        aborted_run = 0;
      }
    } else {
      aborted_run = 0;
    }
    if (gone) {
      // For good: what is queued can no longer go out. Injected events still come
      // through, and the stop ends the worker as ever. The main thread is woken to find
      // out (LostError).
      gone_ = true;
      DropOut();
      NoteLost(gone_error);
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
  if (gone_) {
    DropOut();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kQueuedOutputDrainLimit;
  for (;;) {
    {
      std::lock_guard lock(out_lock_);
      if (!FlushOut()) return;  // refused: nothing is left to wait for
      if (out_.empty() && !device_->WriteInProgress()) return;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    const TDeviceWait wait = device_->Wait(nullptr, {.output = true}, deadline);
    if (wait.failed || wait.gone) break;
  }
  // Dropped from the device's own queue too, so that its close does not wait for it
  // either.
  device_->PurgeOutput();
  DropOut();
}

// The system's own close may wait for the backlog as well, but not to be relied on
// either way: Linux waits only as long as the port's closing_wait allows (and with it set
// to none throws the rest away), and a line that does not move would hold it up.
void TCommThread::DrainDriver() {
  if (gone_ || FBaud == 0) return;
  const std::optional<std::uint32_t> queued = device_->OutputQueued();
  if (!queued) return;
  const auto deadline = std::chrono::steady_clock::now() + DriverDrainLimit(*queued, FBaud);
  while (device_->OutputQueued().value_or(0) > 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      device_->PurgeOutput();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TCommThread::CloseDevice() {
  if (!open_) return;
  DrainDriver();  // what the device still holds goes out first, within its limit
  close_report_ = device_->Close();
  open_ = false;
}

}  // namespace zandrel
