#pragma once

// The worker of one opening of a TComPort: it owns the device, gives it its line state,
// waits for port events and a stop signal, and hands each port event to the main thread.
// Internal to the serial layer; the component is its only user.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "serial/com_port.h"

namespace zandrel {

// Port-event bits handed to the status handler (the values of the Windows API, which
// the component's callers already know).
inline constexpr std::uint32_t EV_RXCHAR = 0x0001;
inline constexpr std::uint32_t EV_CTS = 0x0008;
inline constexpr std::uint32_t EV_DSR = 0x0010;
inline constexpr std::uint32_t EV_RLSD = 0x0020;
inline constexpr std::uint32_t EV_ERR = 0x0080;
inline constexpr std::uint32_t EV_RING = 0x0100;

// Modem-status word.
inline constexpr std::uint32_t MS_CTS_ON = 0x0010;
inline constexpr std::uint32_t MS_DSR_ON = 0x0020;
inline constexpr std::uint32_t MS_RING_ON = 0x0040;
inline constexpr std::uint32_t MS_RLSD_ON = 0x0080;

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
  // OpenError() holds the errno of the step that failed.
  explicit TCommThread(const std::string& PortName);
  // Stops and waits for a thread that still runs, then releases the device.
  ~TCommThread();
  TCommThread(const TCommThread&) = delete;
  TCommThread& operator=(const TCommThread&) = delete;

  bool IsOpen() const;
  int OpenError() const;
  // The system's text for OpenError(), followed by "; held open by process 3140 (python3)"
  // where other processes had the port open. To be asked right after the construction,
  // on the constructing thread.
  std::string OpenErrorText() const;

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
