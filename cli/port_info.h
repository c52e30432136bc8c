#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "serial/port_holders.h"

namespace zandrel::cli {

// What the system tells of a serial port. Fields are empty when it does not say.
struct PortInfo {
  std::string path;
  std::string driver;        // e.g. ftdi_sio, pl2303, serial8250
  std::string usb_vendor;    // four hex digits
  std::string usb_product;   // four hex digits
  std::string serial;        // the USB serial number
  std::string manufacturer;  // the USB device's own words
  std::string product;
  // The stable names that lead to the device (on Linux the links under
  // /dev/serial/by-id, which keep a USB adapter's name whichever socket it is in).
  std::vector<std::string> by_id;
  // An FTDI adapter on Windows: the latency timer its driver applies at the open, in ms
  // (on Linux each run sets it itself). 0 when none applies.
  std::uint32_t latency_timer_ms = 0;
};

// Looks the port's device up under sys_root (on Linux the real /sys, or a copy of its
// layout), and its stable names up where the system keeps them. Per platform.
PortInfo DescribePort(const std::string& device_path, const std::string& sys_root = "/sys");

// The name of the group whose members may open the device; empty when the system does
// not say (no such device, or no groups for devices). Per platform.
std::string DeviceGroup(const std::string& device_path);

// The entries of `folder` that lead to the same file as device_path (links followed to
// their end), as paths in `folder`, in natural order; device_path itself is not named
// again. Empty when the folder or the device is missing.
std::vector<std::string> LinksToDevice(const std::string& device_path, const std::string& folder);

// One line for the port list: the path, the driver and what USB tells.
std::string FormatPortInfo(const PortInfo& info);

// What a failed open of a port means for the user, in the platform's terms.
struct PortOpenFailure {
  enum class Kind {
    NotAllowed,      // this user may not open it; `group` owns the device (empty when unknown)
    Held,            // another program has it open: `held_by` names them when the system tells
    Missing,         // there is no such port: `missing_note` says where to look
    NotASerialPort,  // the path names something else (a file, another kind of device)
    Other,           // nothing to suggest
  };
  Kind kind = Kind::Other;
  std::string group;
  std::string held_by;  // "held open by process 3140 (python3)"; empty when unknown
  int holder_count = 0;
  std::string unknown_holder_note;  // Held, but the system does not say by whom: why
  std::string missing_note;
};

// Reads a failed open's error code (errno on POSIX, GetLastError() on Windows) for
// `port`. Per platform.
PortOpenFailure ExaminePortOpenError(int error, const std::string& port);

// A hint after a failed open of `port` with `error` (the platform's error code): after
// "Permission denied" how to get access (PortAccessHint), the holding process after a
// busy port, where to look for a port that is not there. Empty otherwise. `reason` is the
// text already shown for the failure: holders named there are not named again.
std::string PortOpenHint(int error, const std::string& port, const std::string& reason = {});

}  // namespace zandrel::cli
