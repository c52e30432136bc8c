#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/wake_up.h"
#include "serial/line_types.h"

namespace zandrel {

// Why a port could not be opened, stopped working or was not released: the system's error
// number and its text (which may say more, such as who holds the port), captured where
// the call failed. The serial layer's own value, passed up as it is.
using PortError = TComErrorInfo;

// What the byte link needs of a serial port. ComPortLink gives the real one; tests use
// fakes.
class LinkPort {
 public:
  using ReceiveFn = std::function<void(const ByteString& data)>;

  virtual ~LinkPort() = default;

  virtual void SetPortName(const std::string& name) = 0;
  // Opens the named port; does nothing when it is already open. Throws EComError, whose
  // Info() says why, when the port cannot be opened.
  virtual void Open() = 0;
  // Closes the port; does nothing when it is closed.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Hands the bytes to the port without waiting for them to leave; nothing while closed.
  virtual void Send(const ByteString& data) = 0;
  // Received bytes arrive here on the main thread while it processes messages.
  virtual void SetReceiveCallBack(ReceiveFn fn) = 0;
  // While open: why the port stopped working (the adapter was pulled, the far end hung
  // up), with the system's text; nullopt while it works. Known once the main thread has
  // processed its messages after it happened.
  virtual std::optional<PortError> Lost() const { return std::nullopt; }
  // After a Close: when the driver did not release the port (it kept an operation it was
  // told to end), why, in the system's words; the port may not open again until the
  // adapter is plugged in again. nullopt after a clean close.
  virtual std::optional<PortError> CloseTrouble() const { return std::nullopt; }
  // While open: what the engine may wait on for received bytes beside the serial
  // workers' hand-overs, ready while bytes wait; none where the port has nothing such (a
  // fake, Windows), and then the hand-overs alone bring them.
  virtual std::optional<NativeWaitable> InputReadiness() const { return std::nullopt; }
  // Reads what waits now and delivers it through the receive callback, without waiting;
  // nothing when nothing waits.
  virtual void ReceiveWaiting() {}
  // While open: what the port said of the line it took, for the log (a rate a little
  // off, as the adapter reports it); empty when nothing.
  virtual std::string LineNote() const { return {}; }
};

}  // namespace zandrel
