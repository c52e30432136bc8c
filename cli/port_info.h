#pragma once

#include <string>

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
};

// Looks the port's device up under sys_root (on Linux the real /sys, or a copy of its
// layout). Per platform.
PortInfo DescribePort(const std::string& device_path, const std::string& sys_root = "/sys");

// The name of the group whose members may open the device; empty when the system does
// not say (no such device, or no groups for devices). Per platform.
std::string DeviceGroup(const std::string& device_path);

// One line for the port list.
std::string FormatPortInfo(const PortInfo& info);

// A hint after a failed open of `port` with `error` (an errno value): the group to join
// after "Permission denied", the holding process after a busy port (PortHolders). Empty
// otherwise. `reason` is the text already shown for the failure: holders named there are
// not named again.
std::string PortOpenHint(int error, const std::string& port, const std::string& reason = {});

}  // namespace zandrel::cli
