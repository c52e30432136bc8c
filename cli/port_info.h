#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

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

struct PortHolder {
  pid_t pid = 0;
  std::string name;  // the process's command name
};

// The processes (other than this one) that hold device_path open, as far as proc_root
// lets us see: other users' processes are hidden from us unless we are root.
std::vector<PortHolder> PortHolders(const std::string& device_path, const std::string& proc_root = "/proc");

// A hint after a failed open of `port` with `error` (an errno value): the dialout group
// after "Permission denied", the holding process after a busy port. Empty otherwise.
std::string PortOpenHint(int error, const std::string& port);

}  // namespace zandrel::cli
