#pragma once

// The list of serial ports that can be opened, and its parts, for callers (and tests)
// that bring their own device set.

#include <string>
#include <vector>

namespace zandrel {

// Why a port that the system names is not in the list.
enum class PortSkip {
  Console,      // an active console of the system: never offered, never opened
  NotAllowed,   // this user may not open it (no permission)
  Unavailable,  // the open failed otherwise: held by another program, gone, not a tty
  // A Bluetooth serial link: never opened for the list, as an open makes the system
  // connect to the paired device, which takes seconds or more (and may move DTR and RTS).
  Bluetooth,
};

struct SkippedPort {
  std::string name;  // as the list would have shown it
  PortSkip why = PortSkip::Unavailable;
  int error_code = 0;      // the failed open's error number (errno on POSIX); 0 for a console
  std::string error_text;  // and its text
  std::string group;       // the group that owns the device, where the system tells
};

// The ports that can be opened now, in the order the list shows them, and those that
// exist but are left out, with the reason.
struct PortScan {
  std::vector<std::string> ports;
  std::vector<SkippedPort> skipped;
};

// True when a sorts before b with digit runs compared as numbers (ttyS2 before ttyS10).
bool NaturalLess(const std::string& a, const std::string& b);

// Appends to Strings, in natural order, those of Candidates that can be opened now with
// the same exclusive open as TComPort::Open. Each is released again at once.
void ListComPorts(std::vector<std::string>& Strings, const std::vector<std::string>& candidates);

// Appends to Strings the serial ports that can be opened now, in natural order: on Linux
// their full /dev paths (ttyS2 before ttyS10), on Windows the names the open takes
// ("COM3", "\\.\COM12").
// On Windows only the ports the system lists are looked at (win32_port_list.h).
void ListComPorts(std::vector<std::string>& Strings);

// The port list with what was left out of it: on Linux the active consoles and the ports
// this user may not open, and the ports named in ZANDREL_EXTRA_PORTS (':'-separated),
// which are probed like the system's own; on Windows the Bluetooth links, which are not
// opened, and the ports that did not open (held by another program, or by this one).
// ListComPorts(Strings) lists scan.Ports. Per platform.
PortScan ScanComPorts();

// A serial port's name as the system writes one, for help texts and examples:
// "/dev/ttyUSB0" on Linux, "COM3" on Windows. Per platform.
std::string ExamplePortName();

// True when `port` (by any name: a link is followed) is an active console of the system,
// which the list never offers. Per platform (Windows has none).
bool IsSystemConsole(const std::string& port);

}  // namespace zandrel
