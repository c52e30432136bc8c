#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/wake_up.h"
#include "serial/line_types.h"
#include "serial/port_list.h"
#include "serial/system_error_text.h"

namespace zandrel {

class TComPort;
class TCommThread;

enum TReceiveMode : std::uint8_t { rmRAW = 0, rmTERM = 1 };

using TReceiveProc = std::function<void(const ByteString& Data)>;
using TStatusChanged = std::function<void(bool Status)>;
using TNotifyEvent = std::function<void(TComPort* Sender)>;

// A serial port: opens a named device with its line settings, sends byte strings and
// delivers received bytes on the main thread through ReceiveCallBack, while the main
// thread drains HandOverQueue::Main(). All calls on the main thread.
class TComPort {
 public:
  TComPort();
  ~TComPort();  // closes an open port (OnPortClose fires)
  TComPort(const TComPort&) = delete;
  TComPort& operator=(const TComPort&) = delete;

  // Settings: plain fields, taking effect at the next Open (events and the receive
  // mode at the next receive or status event).
  std::string Port = "COM1";
  std::uint32_t Baud = 9600;
  std::uint8_t DataBits = 8;
  TParity Parity = ptNONE;
  TStopBit StopBits = sbONE;
  std::uint32_t WinQSizeIn = 8192;
  std::uint32_t WinQSizeOut = 8192;
  TReceiveMode ReceiveMode = rmTERM;
  TNotifyEvent OnPortOpen;
  TNotifyEvent OnPortClose;
  TReceiveProc ReceiveCallBack;
  TStatusChanged OnCTSChanged;
  TStatusChanged OnDSRChanged;
  TStatusChanged OnRingChanged;
  TStatusChanged OnRLSDChanged;
  TNotifyEvent OnError;

  // "#13#10" text form of the terminator.
  std::string GetTerminator() const;
  void SetTerminator(const std::string& Value);  // throws EComError on a bad text

  // Throws EComError "TCOMPORT : cannot open " + Port + "\r" + the reason, which
  // Info() of the error carries with the error number. A device that would not take the
  // line settings fails the open too ("COM7 would not take 115200 8N1: ...").
  void Open();
  void Close();
  // What the last Close found: code 0 when the port was released; otherwise the driver
  // kept an operation it had been told to end, and text says so ("the driver did not
  // release COM7 (...)"). The port may not open again until the adapter is replugged.
  const TComErrorInfo& CloseError() const { return close_error_; }
  // While open: why the port stopped working (an unplugged adapter, a far end that hung
  // up), as the first failing call and the system's text; code 0 and no text while it
  // works or is closed.
  TComErrorInfo LostError() const;
  // Reads the bytes that wait now, without waiting, and delivers them through
  // ReceiveCallBack as a receive event would. The first call takes the reading over,
  // where the device has something to wait on (InputReadiness): the worker then hands
  // over no receive events, and received bytes wait for the next ReceiveWaiting (or for
  // a hand-over that comes for something else, which delivers them as ever). A call
  // that finds the port ready with nothing to read (a hung-up line) gives the reading
  // back to the worker for the rest of the opening. Either way each byte is delivered
  // once, in order: all reads are made on the main thread.
  void ReceiveWaiting();
  // While open and after ReceiveWaiting took the reading over: what the main thread
  // waits on beside the hand-over queue, ready while bytes wait. None otherwise (a
  // device with nothing such, the reading given back): the hand-overs then bring the
  // bytes.
  std::optional<NativeWaitable> InputReadiness() const;
  // While open: what the device said of the line it took, for the log ("COM3 runs at
  // 115942 baud for 115200 (0.6 % off, as the adapter reports it)"); empty when nothing.
  std::string LineNote() const;
  void Send(const ByteString& Data);
  bool PortOpen() const { return FPortOpen; }

  // The worker of the current opening (null while closed), for tests.
  TCommThread* Worker() const { return FThread.get(); }

  // Worker-facing handlers (called on the main thread through the hand-over).
  void DoReceive(std::uint32_t Count);
  void DoStatus(std::uint32_t EventMask, std::uint32_t ModemStatus);

 private:
  [[noreturn]] void OpenFailed(const TComErrorInfo& error);
  // Received bytes to ReceiveCallBack, whole or by the terminator.
  void Deliver(const ByteString& data);
  // What ReceiveWaiting reads at most at once; more waits for its next call.
  static constexpr std::uint32_t kReceiveChunk = 4096;

  bool FPortOpen = false;
  TComErrorInfo close_error_;
  ByteString FTerminator = "\r\n";
  ByteString FTermBuffer;
  std::unique_ptr<TCommThread> FThread;  // the worker of the current opening
};

// Splits the text before the first Separator off the front of S.
void NextToken(std::string& S, char Separator, std::string& Token);

}  // namespace zandrel
