#pragma once

// The worker of one opening of a TComPort: it owns the device, gives it its line state,
// waits for port events and a stop signal, and hands each port event to the main thread.
// Internal to the serial layer; the component is its only user.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "serial/com_port.h"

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
void ReportPortEvent(std::uint32_t EventMask, std::uint32_t ModemStatus, std::uint32_t Waiting,
                     const TReceiveHandler& OnReceive, const TStatusHandler& OnStatus);

class TCommThread {
 public:
  // Opens the device exclusively and gives it the initial state (9600 8E1, raw, queues
  // empty, DTR and RTS low). The thread is not started. On failure IsOpen() is false and
  // OpenError() tells why the step that failed did. Throws std::system_error when the
  // system has no wake-up objects left to give.
  explicit TCommThread(const std::string& PortName);
  // Stops and waits for a thread that still runs, then releases the device.
  ~TCommThread();
  TCommThread(const TCommThread&) = delete;
  TCommThread& operator=(const TCommThread&) = delete;

  bool IsOpen() const;
  const TComErrorInfo& OpenError() const;

  void SetParams(std::uint32_t Baud, std::uint8_t DataBits, TParity Parity, TStopBit StopBits);
  void SetupComm(std::uint32_t InQueue, std::uint32_t OutQueue);

  // Starts the thread. Only on an open device, at most once.
  void Resume();
  // Detaches the receive handler and signals the stop. Safe at any time after
  // construction, also before Resume: the thread then ends at its first step.
  void StopThread();
  // Blocks until the thread has ended and the device is closed, running the main
  // thread's hand-overs meanwhile. Returns at once when the thread never started.
  void WaitFor();

  // Main thread. Reads up to Count waiting bytes without blocking; returns how many.
  std::uint32_t ReadData(char* Buffer, std::uint32_t Count);
  // Main thread. Takes all Count bytes: what the device does not accept at once is kept
  // and written by the worker as the device drains, in order. Returns the count the
  // device took during the call.
  std::uint32_t WriteData(const char* Buffer, std::uint32_t Count);

  // Main thread, through the hand-over: reports the last port event to the handlers.
  void HandleEvents();

  // Test hook, any thread: the worker reports EventMask with ModemStatus through the
  // hand-over as if the device had signalled them (a pty has no modem lines). Masks given
  // before the worker takes them are reported together.
  void InjectEvent(std::uint32_t EventMask, std::uint32_t ModemStatus);

  TReceiveHandler FOnReceive;
  TStatusHandler FOnStatus;

 private:
  struct Device;  // the platform's part

  void Execute();

  std::uint32_t FEventMask = 0;    // written by the worker before each hand-over
  std::uint32_t FModemStatus = 0;  // sampled before each wait
  std::unique_ptr<Device> FDevice;
};

}  // namespace zandrel
