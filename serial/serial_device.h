#pragma once

// The device behind one opening of a port, as the worker (TCommThread) uses it: the few
// operations a platform has to supply (posix_device.cpp, win32_device.cpp), and that a
// test replaces with a fake of its own. What the worker decides (what to wait for, what
// to hand over to the main thread, what to queue, how long to drain at the close) is not
// the device's business; the device only says what happened.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/wake_up.h"
#include "serial/line_types.h"
// Devices report a failed call with the system's text for it.
#include "serial/system_error_text.h"

// The port-event bits (EV_RXCHAR, ...) and the modem-status word (MS_CTS_ON, ...) in the
// Windows API's values, as comm_thread.h tells.
#include ZANDREL_COMM_EVENTS_HEADER

namespace zandrel {

// The frame of the line.
struct TLineSettings {
  std::uint32_t Baud = 9600;
  std::uint8_t DataBits = 8;
  TParity Parity = ptNONE;
  TStopBit StopBits = sbONE;
};

// The frame as people write it: "115200 8N1", "9600 8E1", "1200 7O1.5".
inline std::string LineName(const TLineSettings& line) {
  static const char kParity[] = {'N', 'O', 'E', 'M', 'S'};
  static const char* const kStopBits[] = {"1", "1.5", "2"};
  const char parity = line.Parity < sizeof kParity ? kParity[line.Parity] : '?';
  const char* stop = line.StopBits < 3 ? kStopBits[line.StopBits] : "?";
  return std::to_string(line.Baud) + " " + std::to_string(line.DataBits) + parity + stop;
}

// What became of a frame given to the device.
struct TLineApplied {
  // The rate the line runs at afterwards (a rate the device refused leaves the one it
  // had); 0 when the device does not tell.
  std::uint32_t rate = 0;
  // Set when the device would not take the frame: a call to set it failed, or the device
  // reads back other settings than it was given. The line then runs otherwise than the
  // caller thinks, and the port is not to be used. code 0 and no text when it took it.
  TComErrorInfo error;
  // A difference the device was let off with, for the log ("COM3 runs at 115942 baud for
  // 115200 (0.7 % off, as the adapter reports it)"); empty when there is none.
  std::string note;
};

using TDeadline = std::chrono::steady_clock::time_point;
inline constexpr TDeadline kNoDeadline = TDeadline::max();

// What a wait of the device looks out for, besides the caller's wake-up and the deadline.
struct TWaitFor {
  bool port_events = false;  // received bytes, modem-line changes, line errors
  bool output = false;       // room for output (the device would take more now)
  // With PortEvents: received bytes are left to a reader of their own (InputReadiness),
  // so that a byte wakes that reader alone. The wait still tells of modem-line changes,
  // of the device going away, and of bytes that wait as it goes. Devices without
  // InputReadiness watch for received bytes all the same.
  bool leave_input = false;
};

// How a wait ended. Several things may be set at once; nothing set means the wait ended
// for nothing the caller has to act on (the deadline passed, a wait of the system's was
// aborted, a signal came).
struct TDeviceWait {
  bool woken_up = false;     // the caller's wake-up is signalled (and left so)
  std::uint32_t events = 0;  // port events (EV_RXCHAR, EV_CTS, ...) that occurred
  bool writable = false;     // the device takes output now
  // The device went away at this wait (an unplugged adapter, a far end that hung up):
  // from now on its waits see only the wake-up and the deadline. Told once.
  bool gone = false;
  // The wait itself could not be made (the system refused it); nothing else is set.
  bool failed = false;
  // With Gone: the call that found the device gone, its error number and the system's
  // text. On a wait that a wait of the system's ended for nothing (aborted under it),
  // that abort, where the device tells.
  TComErrorInfo error;
  // The modem-status word (MS_CTS_ON, ...) sampled as the wait began, where the device
  // has modem lines and was asked for port events: when a line changes during the
  // wait, this shows it as it was before.
  std::optional<std::uint32_t> ModemStatus;
};

struct TDeviceWrite {
  std::size_t taken = 0;  // bytes the device took (and copied); the rest is the caller's
  bool refused = false;   // the device takes no output any more (gone, broken)
  TComErrorInfo error;    // with Refused: the call that failed and the system's text
};

class TSerialDevice {
 public:
  virtual ~TSerialDevice() = default;  // closes the device when Close has not

  // Main thread. Gives the line this frame, raw, without flow control, and reads back
  // what the device holds: the rate the line runs at afterwards, and whether the device
  // took it all.
  virtual TLineApplied ApplyLine(const TLineSettings& line) = 0;
  // Main thread. Recommends the sizes of the device's input and output queues, where
  // the device has a say in them.
  virtual void RecommendQueueSizes(std::uint32_t in, std::uint32_t out) = 0;

  // Worker thread. Blocks until something of What happens, Wake (when given) is
  // signalled, or the deadline passes (kNoDeadline: never), and tells which. A device
  // whose wait cannot be made returns Failed at once, every time.
  virtual TDeviceWait Wait(const WakeUp* wake, TWaitFor what, TDeadline deadline) = 0;

  // Main thread. How many received bytes wait in the input queue (0 when the device
  // does not tell). Also clears a line-error condition that would stop the device.
  virtual std::uint32_t InputWaiting() = 0;
  // Main thread. Reads up to Count waiting bytes without blocking; returns how many.
  virtual std::uint32_t Read(char* Buffer, std::uint32_t Count) = 0;
  // Any thread. What a reader of its own may wait on for input, beside the worker: ready
  // while received bytes wait (a tty's descriptor). None where the device has nothing to
  // wait on without reading (an overlapped handle); readers then wait for the worker's
  // hand-over alone.
  virtual std::optional<NativeWaitable> InputReadiness() const { return std::nullopt; }

  // Either thread, one call at a time (the worker holds a lock around it). Takes what
  // the device will take of Data now, without blocking.
  virtual TDeviceWrite Write(const char* Data, std::size_t size) = 0;
  // Whether bytes that Write took are still being written in an operation of the
  // device's own (an overlapped write); the device takes nothing more until it ends,
  // and a wait for Output reports Writable when it has.
  virtual bool WriteInProgress() = 0;
  // Worker thread. Bytes taken by Write that have not yet left on the line; nullopt
  // when the device does not tell.
  virtual std::optional<std::uint32_t> OutputQueued() = 0;
  // Worker thread. Throws away what the device holds for output, a write in progress
  // included.
  virtual void PurgeOutput() = 0;

  // Ends what is pending on the device and releases it; the port can be opened again.
  // The device is inert afterwards: reads give nothing, writes are refused. Returns a
  // A code of 0 when the driver gave everything back; otherwise why the port may not be
  // free again (a driver that never ended a cancelled operation), in text. A second
  // Close returns nothing new.
  virtual TComErrorInfo Close() = 0;
};

// The result of an open: the device, or why there is none.
struct TDeviceOpening {
  std::unique_ptr<TSerialDevice> device;
  TComErrorInfo error;  // the failed step's error number and text, when Device is null
};

// Opens the port of that name exclusively (nobody else has it open, nobody else gets it
// while we have it) and gives it Line, DTR and RTS low and an empty input queue. Per
// platform.
TDeviceOpening OpenSerialDevice(const std::string& PortName, const TLineSettings& line);

}  // namespace zandrel
