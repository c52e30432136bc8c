#pragma once

// The Windows serial device's calls on its port handle, gathered in one table so that a
// test can stand in for a driver that misbehaves (a cancelled operation it never gives
// back, a line state it refuses or does not keep, say) without a port. The device opens
// the port and makes the calls that matter on it through the table; the waits on its
// own events stay the system's.

#include <windows.h>

#include <memory>
#include <string>

#include "serial/serial_device.h"

namespace zandrel {

struct Win32PortCalls {
  decltype(&::CreateFileA) CreateFileA = ::CreateFileA;
  decltype(&::GetCommState) GetCommState = ::GetCommState;
  decltype(&::SetCommState) SetCommState = ::SetCommState;
  decltype(&::ReadFile) ReadFile = ::ReadFile;
  decltype(&::WriteFile) WriteFile = ::WriteFile;
  decltype(&::WaitCommEvent) WaitCommEvent = ::WaitCommEvent;
  decltype(&::GetOverlappedResult) GetOverlappedResult = ::GetOverlappedResult;
  decltype(&::CancelIoEx) CancelIoEx = ::CancelIoEx;
  decltype(&::SetCommMask) SetCommMask = ::SetCommMask;
  decltype(&::GetCommModemStatus) GetCommModemStatus = ::GetCommModemStatus;
  decltype(&::ClearCommError) ClearCommError = ::ClearCommError;
  decltype(&::PurgeComm) PurgeComm = ::PurgeComm;
};

// How long a cancelled operation gets to be given back by the driver before the device
// gives up on it.
inline constexpr DWORD kCancelLimitMs = 2000;

// The table that later openings (OpenSerialDevice, so TComPort::Open) use; the system's
// calls until a test gives its own, and again when it gives back Win32PortCalls{}.
void UseWin32PortCalls(const Win32PortCalls& calls);

// The device over a handle that is open already, making its calls through Calls; it
// owns and closes the handle. Name is the port's name for the reports. No guard is
// taken and no line state given.
std::unique_ptr<TSerialDevice> AdoptWin32Port(HANDLE Port, const std::string& name, const Win32PortCalls& calls);

// Whether Address lies in the memory of an operation the device gave up on (its record or
// its bytes), which is kept for good as the driver may still write to it.
bool IsKeptForTheDriver(const void* address);

}  // namespace zandrel
