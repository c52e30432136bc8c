#pragma once

#include <string>

#include "serial/port_holders.h"

namespace zandrel::cli {

// What sysfs tells of a serial port. Fields are empty when sysfs does not say.
struct PortInfo {
  std::string path;
  std::string driver;        // e.g. ftdi_sio, pl2303, serial8250
  std::string usb_vendor;    // four hex digits
  std::string usb_product;   // four hex digits
  std::string serial;        // the USB serial number
  std::string manufacturer;  // the USB device's own words
  std::string product;
};

// Looks the port's device up under sys_root (the real /sys, or a copy of its layout).
PortInfo DescribePort(const std::string& device_path, const std::string& sys_root = "/sys");

// One line for the port list.
std::string FormatPortInfo(const PortInfo& info);

// A hint after a failed open of `port` with `error` (an errno value): the dialout group
// after "Permission denied", the holding process after a busy port (PortHolders). Empty
// otherwise. `reason` is the text already shown for the failure: holders named there are
// not named again.
std::string PortOpenHint(int error, const std::string& port, const std::string& reason = {});

}  // namespace zandrel::cli
