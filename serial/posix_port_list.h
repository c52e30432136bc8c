#pragma once

// Where the Linux port list finds its candidates: the tty class in sysfs, the active
// consoles, and the ports the user adds through ZANDREL_EXTRA_PORTS.

#include <set>
#include <string>
#include <vector>

#include "serial/port_list.h"

namespace zandrel {

// The tty entries under sysClassTty that stand for serial hardware (they have a "device"
// link; empty UART slots, whose serial-core type is unknown, are left out), as paths
// under devDir, in natural order. Nothing is opened exclusively here; the entries named in
// `unopened` (the consoles) are not opened at all, not even to ask an old 8250 driver
// whether a UART is there.
std::vector<std::string> SerialDevicePaths(const std::string& sys_class_tty = "/sys/class/tty",
                                           const std::string& dev_dir = "/dev",
                                           const std::set<std::string>& unopened = {});

// The tty names ("ttyS0") of the active kernel consoles: those named in
// sys/class/tty/console/active and those listed in proc/consoles.
std::set<std::string> ActiveConsoles(const std::string& sys = "/sys", const std::string& proc = "/proc");

// The paths in a ZANDREL_EXTRA_PORTS value: separated by ':', empty parts dropped.
std::vector<std::string> SplitPortPaths(const std::string& value);

// What the scan looks at; tests swap the roots for a tree of their own.
struct PortSources {
  std::string sys = "/sys";
  std::string proc = "/proc";
  std::string dev = "/dev";
  std::vector<std::string> extra;  // probed after the system's ports, in this order

  // The real roots, with the extra ports taken from ZANDREL_EXTRA_PORTS.
  static PortSources FromEnvironment();
};

// The system's serial ports (less the active consoles, which are never opened) and the
// extra ones, each probed with the exclusive open of TComPort::Open. The ports that can
// be opened come in natural order, then the extra ones in their given order; a path
// named twice is probed once.
PortScan ScanComPorts(const PortSources& sources);

// True when `port` is one of the active consoles (or /dev/console) under the sources'
// roots: by its path, or through a link to the same device.
bool IsSystemConsole(const std::string& port, const PortSources& sources);

}  // namespace zandrel
