#pragma once

// The few types every layer of the serial code shares, at its bottom: the line's frame
// settings and a failed call's error. The device (serial_device.h), the worker
// (comm_thread.h) and the component on top of them (com_port.h) all take them from here.

#include <cstdint>
#include <string>

namespace zandrel {

enum TParity : std::uint8_t { ptNONE = 0, ptODD = 1, ptEVEN = 2, ptMARK = 3, ptSPACE = 4 };
enum TStopBit : std::uint8_t { sbONE = 0, sbONE5 = 1, snTWO = 2 };

// A failed system call, as it happened: the error number (errno on POSIX, GetLastError
// on Windows) and the text for it, captured together where the call failed. The text may
// say more than the system's words ("; held open by process 3140 (python3)").
struct TComErrorInfo {
  int Code = 0;
  std::string Text;
};

}  // namespace zandrel
