#pragma once

// Where the Linux port list finds its candidates: the tty class in sysfs.

#include <string>
#include <vector>

namespace zandrel {

// The tty entries under sysClassTty that stand for serial hardware (they have a "device"
// link; empty UART slots, whose serial-core type is unknown, are left out), as paths
// under devDir, in natural order. Nothing is opened exclusively here.
std::vector<std::string> SerialDevicePaths(const std::string& sysClassTty = "/sys/class/tty",
                                           const std::string& devDir = "/dev");

}  // namespace zandrel
