#pragma once

// The list of serial ports that can be opened, and its parts, for callers (and tests)
// that bring their own device set.

#include <string>
#include <vector>

namespace zandrel {

// True when a sorts before b with digit runs compared as numbers (ttyS2 before ttyS10).
bool NaturalLess(const std::string& a, const std::string& b);

// The tty entries under sysClassTty that stand for serial hardware (they have a "device"
// link; empty UART slots, whose serial-core type is unknown, are left out), as paths
// under devDir, in natural order. Nothing is opened exclusively here.
std::vector<std::string> SerialDevicePaths(const std::string& sysClassTty = "/sys/class/tty",
                                           const std::string& devDir = "/dev");

// Appends to Strings, in natural order, those of Candidates that can be opened now with
// the same exclusive open as TComPort::Open. Each is released again at once.
void ListComPorts(std::vector<std::string>& Strings, const std::vector<std::string>& Candidates);

// Appends to Strings the serial ports that can be opened now (on Linux their full /dev
// paths), in natural order (ttyS2 before ttyS10).
void ListComPorts(std::vector<std::string>& Strings);

}  // namespace zandrel
