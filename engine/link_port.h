#pragma once

#include <functional>
#include <string>

#include "base/bytes.h"

namespace zandrel {

// What the byte link needs of a serial port. ComPortLink gives the real one; tests use
// fakes.
class LinkPort {
 public:
  using ReceiveFn = std::function<void(const ByteString& data)>;

  virtual ~LinkPort() = default;

  virtual void SetPortName(const std::string& name) = 0;
  // Opens the named port; does nothing when it is already open. Throws a std::exception
  // when the port cannot be opened.
  virtual void Open() = 0;
  // The system's text for the error of the last failed Open, captured where it failed.
  virtual std::string LastOpenErrorText() const = 0;
  // Closes the port; does nothing when it is closed.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Hands the bytes to the port without waiting for them to leave; nothing while closed.
  virtual void Send(const ByteString& data) = 0;
  // Received bytes arrive here on the main thread while it processes messages.
  virtual void SetReceiveCallBack(ReceiveFn fn) = 0;
};

}  // namespace zandrel
