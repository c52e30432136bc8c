#pragma once

#include "base/json_string.h"

// The `ports` command's list, as text for people and as JSON for scripts, and the port an
// upload or cable test uses when none is named.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/port_info.h"
#include "serial/port_list.h"

namespace zandrel::cli {

// One serial device as the list shows it.
struct ListedPort {
  PortInfo info;        // the path, the driver, USB ids and stable names
  bool usable = false;  // it can be opened now
  // Why it cannot: "console", "permission", "held", "missing", "not-serial",
  // "bluetooth" (not opened to look) or "unavailable" (any other failed open). Empty when
  // usable.
  std::string reason;
  std::string detail;  // the same in words: the system's error text and what is known
  std::string hint;    // what the user can do about it; empty when nothing
  std::string group;   // "permission": the group that owns the device, where known
};

// Tells what the system knows of a port: DescribePort in the program.
using PortDescriber = std::function<PortInfo(const std::string& path)>;

// Every port of the scan: those that can be opened first, in the scan's order, then
// those that cannot, each with its reason.
std::vector<ListedPort> ListPorts(const PortScan& scan, const PortDescriber& describe);

// The list for people: each usable port's line (FormatPortInfo) with its stable names
// below it; then, after an empty line, "Cannot be opened:" and the others, each with its
// reason and hint below it. Empty when there is no port at all.
std::string PortListText(const std::vector<ListedPort>& ports);

// The names of the ports that can be opened, one a line: each path, then its stable
// names (for scripts and the shell's completion).
std::string UsablePortNames(const std::vector<ListedPort>& ports);

// The list as one JSON document: an array with an object per port.
std::string PortListJson(const std::vector<ListedPort>& ports);

// The port to use when the command line names none.
struct PortChoice {
  std::string port;     // the only port that can be opened; empty when there is not one
  std::string message;  // for standard error: which port is used, or why none is
};

// The one port that can be opened, or, when there are none or several, a message that
// lists the candidates (or, when none can be opened, the ports found and why each
// cannot be).
PortChoice ChoosePort(const std::vector<ListedPort>& ports);

}  // namespace zandrel::cli
