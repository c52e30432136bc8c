#pragma once

// The few types every layer of the serial code shares, at its bottom: the line's frame
// settings and a failed call's error, with the exception that carries it. The device
// (serial_device.h), the worker (comm_thread.h) and the component on top of them
// (com_port.h) all take them from here.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace zandrel {

enum TParity : std::uint8_t { ptNONE = 0, ptODD = 1, ptEVEN = 2, ptMARK = 3, ptSPACE = 4 };
enum TStopBit : std::uint8_t { sbONE = 0, sbONE5 = 1, snTWO = 2 };

// A failed system call, as it happened: the error number (errno on POSIX, GetLastError
// on Windows) and the text for it, captured together where the call failed. The text may
// say more than the system's words ("; held open by process 3140 (python3)").
// The engine's link speaks the same type (PortError in engine/link_port.h): it reaches
// the run's outcome as it was captured, never converted.
struct TComErrorInfo {
  int code = 0;
  std::string text;

  bool operator==(const TComErrorInfo&) const = default;
};

// Raised when a port cannot be opened (Info() tells why) or a terminator text is wrong.
class EComError : public std::runtime_error {
 public:
  explicit EComError(const std::string& message, TComErrorInfo info = {})
      : std::runtime_error(message), info_(std::move(info)) {}
  const TComErrorInfo& Info() const { return info_; }

 private:
  TComErrorInfo info_;
};

}  // namespace zandrel
