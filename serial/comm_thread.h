#pragma once

// The worker of one opening of a TComPort: it owns the device, gives it its line state,
// waits for port events and a stop signal, and hands each port event to the main thread.
// The same on every platform: the platform supplies only the device (serial_device.h).
// Internal to the serial layer; the component is its only user.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/wake_up.h"
#include "serial/line_types.h"
#include "serial/serial_device.h"

// The port-event bits handed to the status handler (EV_RXCHAR, EV_CTS, EV_DSR, EV_RLSD,
// EV_ERR, EV_RING) and the modem-status word (MS_CTS_ON, MS_DSR_ON, MS_RING_ON,
// MS_RLSD_ON), in the Windows API's values, which the component's callers know: the
// system's own definitions on Windows, where <windows.h> has them as macros, and ours
// elsewhere. The build names the platform's header.
#include ZANDREL_COMM_EVENTS_HEADER

namespace zandrel {

using TReceiveHandler = std::function<void(std::uint32_t Count)>;
using TStatusHandler = std::function<void(std::uint32_t EventMask, std::uint32_t ModemStatus)>;

// Reports one port event: the receive handler first (with the waiting count, even 0) when
// EV_RXCHAR is set, then the status handler with the bits that remain, if any. Unassigned
// handlers are skipped.
void ReportPortEvent(std::uint32_t EventMask, std::uint32_t ModemStatus, std::uint32_t waiting,
                     const TReceiveHandler& on_receive, const TStatusHandler& on_status);

// The worker's wait for the close: what was queued by WriteData but not yet taken by
// the device gets at most this long to go out (a far end that does not read cannot hold
// up the Close that waits for it); what is left then is thrown away.
inline constexpr std::chrono::milliseconds kQueuedOutputDrainLimit{200};

// Waits that end for nothing (on Windows, a wait for port events aborted under it by a
// purge or a mask change) are made again at once; but this many in a row, within
// kAbortedRunWindow of the first, mean a driver that aborts every wait: the device is
// taken as gone rather than spin the worker.
inline constexpr int kAbortedRunLimit = 100;
inline constexpr std::chrono::milliseconds kAbortedRunWindow{1000};

// Then, before the device is closed, the worker waits for the device to put on the line
// what it holds, for at most this long for Queued bytes at Baud: twice their line time
// (ten bits a byte, and the UART's FIFO of 16 bytes on top) plus a margin, and 2 s at
// most. What is still there then is purged, so that the close cannot hang on a line
// that does not move either.
std::chrono::microseconds DriverDrainLimit(std::uint32_t queued, std::uint32_t Baud);

class TCommThread {
 public:
  // Opens the device exclusively and gives it the initial state (9600 8E1, raw, input
  // queue empty, DTR and RTS low). The thread is not started. On failure IsOpen() is
  // false and OpenError() tells why the step that failed did. Throws std::system_error
  // when the system has no wake-up objects left to give.
  explicit TCommThread(const std::string& PortName);
  // The same over a device that is open already (a test's fake one).
  explicit TCommThread(std::unique_ptr<TSerialDevice> device);
  // Stops and waits for a thread that still runs, then releases the device.
  ~TCommThread();
  TCommThread(const TCommThread&) = delete;
  TCommThread& operator=(const TCommThread&) = delete;

  bool IsOpen() const;
  const TComErrorInfo& OpenError() const;
  // Main thread. Why the device stopped working while open (an unplugged adapter, a far
  // end that hung up, a driver that aborts every wait): the first failing call's error
  // number and the system's text; code 0 and no text while it works. The worker hands
  // over a wake of the main thread when it finds the device gone.
  TComErrorInfo LostError() const;

  // After WaitFor (or for a worker that never ran, after the destructor's close): what
  // the device's close reported; code 0 when the driver released the port.
  const TComErrorInfo& CloseReport() const;

  // Gives the line its frame. Returns why the device would not take it (code 0 and no
  // text when it did): the call that failed, or what the device holds instead.
  TComErrorInfo SetParams(std::uint32_t Baud, std::uint8_t DataBits, TParity Parity, TStopBit StopBits);
  // What the device said of the frame it took, for the log (a rate a little off, as the
  // adapter reports it); empty when nothing.
  const std::string& LineNote() const { return line_note_; }
  void SetupComm(std::uint32_t in_queue, std::uint32_t out_queue);

  // Starts the thread. Only on an open device, at most once.
  void Resume();
  // Detaches the receive handler and signals the stop. Safe at any time after
  // construction, also before Resume: the thread then ends at its first step.
  void StopThread();
  // Blocks until the thread has ended and the device is closed, running the main
  // thread's hand-overs meanwhile. Returns at once when the thread never started. When
  // the close reported an operation the driver kept (CloseReport), the thread is let go
  // once its work is done instead of waited for: on Windows I/O belongs to the thread
  // that started it, and that thread cannot end before the driver gives the operation
  // back, which may take the system minutes.
  void WaitFor();

  // Main thread. Reads up to Count waiting bytes without blocking; returns how many.
  std::uint32_t ReadData(char* Buffer, std::uint32_t Count);
  // Any thread: the device's InputReadiness while open (none when closed).
  std::optional<NativeWaitable> InputReadiness() const;
  // Main thread. How many received bytes wait (0 when closed).
  std::uint32_t InputWaiting();
  // Main thread. The main thread reads received bytes itself, woken by InputReadiness:
  // from the worker's next wait on, it leaves them alone and hands over no event for
  // them, so that a byte wakes one thread, not two. The worker still reports modem-line
  // changes, line errors and the device's going away, and then reads what still waits
  // through the hand-over as ever. Only where the device has an InputReadiness, and not
  // after GiveInputBack.
  void TakeInput();
  // Main thread. Back to the worker's hand-overs for received bytes, for the rest of this
  // opening (a device that is ready with nothing to read, as a hung-up one is).
  void GiveInputBack();
  // Whether the main thread reads received bytes itself (TakeInput).
  bool InputTaken() const { return input_taken_; }

  // Main thread. Takes all Count bytes: what the device does not accept at once is kept
  // and written by the worker as the device drains, in order. Returns the count the
  // device took during the call. When the device refuses a write, what is queued and
  // what it did not take of these bytes are dropped.
  std::uint32_t WriteData(const char* Buffer, std::uint32_t Count);

  // Main thread, through the hand-over: reports the last port event to the handlers.
  void HandleEvents();

  // Test hook, any thread: the worker reports EventMask with ModemStatus through the
  // hand-over as if the device had signalled them (a pty has no modem lines). Masks given
  // before the worker takes them are reported together, with the last ModemStatus, and
  // with what the device reported at the same wake.
  void InjectEvent(std::uint32_t EventMask, std::uint32_t ModemStatus);

  TReceiveHandler FOnReceive;
  TStatusHandler FOnStatus;

 private:
  void Execute();
  // Worker: after a wait the device could not make, waits for the stop alone.
  void WaitForStop();
  // With FOutLock held: offers the queued bytes to the device. False when it refused
  // them, which drops them.
  bool FlushOut();
  void DropOut();
  // Worker, after the stop: what is queued goes out, within its limit.
  void DrainOut();
  // What the device holds goes out, within its limit, then the device is closed. The
  // worker's last step; the destructor's for a worker that never ran.
  void DrainDriver();
  void CloseDevice();

  std::uint32_t FEventMask = 0;    // written by the worker before each hand-over
  std::uint32_t FModemStatus = 0;  // sampled before each wait
  std::uint32_t FBaud = 9600;      // the rate the line runs at, for the drain at the close

  // Made with the object, so that a stop requested before the thread runs is seen. The
  // wake-up rouses the worker from its wait for the stop, an injected event and bytes
  // queued for output alike; the flags and fields say which.
  WakeUp wake_;
  // Signalled by the worker's thread as its last step, after the device is closed; shared
  // with that thread, which may still be ending after this object is gone.
  std::shared_ptr<WakeUp> ended_ = std::make_shared<WakeUp>();
  std::atomic<bool> stop_requested_{false};
  std::atomic<std::uint32_t> injected_mask_{0};
  std::atomic<std::uint32_t> injected_status_{0};
  std::atomic<bool> input_taken_{false};  // see TakeInput
  bool input_given_back_ = false;         // main thread only

  std::unique_ptr<TSerialDevice> device_;
  TComErrorInfo open_error_;
  TComErrorInfo close_report_;
  std::string line_note_;
  std::atomic<bool> open_{false};  // from a successful open until the device is closed
  bool gone_ = false;              // worker only: the device went away
  // Set once, by whichever thread finds the device gone first.
  mutable std::mutex lost_lock_;
  TComErrorInfo lost_error_;
  void NoteLost(const TComErrorInfo& error);

  // Bytes handed to WriteData that the device has not taken yet. The main thread adds,
  // the worker offers them again whenever the device has room; the lock also keeps the
  // writes of both threads in order.
  std::mutex out_lock_;
  std::string out_;
  std::size_t out_start_ = 0;
  std::atomic<bool> out_pending_{false};

  std::thread FThread;
};

}  // namespace zandrel
