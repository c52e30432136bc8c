#pragma once

// What to tell a user about serial ports their user may not open: the group to join, or,
// for a device that belongs to root, the udev rule that hands it to the serial group.
// The window logs it after a scan; the command line prints it with its port list and
// after a failed open. The facts (which ports, their groups) come from the port scan.

#include <string>
#include <vector>

#include "serial/port_list.h"

namespace zandrel {

// The group that serial ports belong to on Debian and most Linux systems: udev's own
// rules give it every ttyS, ttyUSB and ttyACM device.
inline constexpr const char* kSerialGroup = "dialout";

// How to join `group`: "join it with "sudo usermod -aG GROUP $USER", then log out and in
// again" (no closing full stop, for the caller's sentence).
std::string JoinGroupAdvice(const std::string& group);

// How to hand the devices of `ports` to kSerialGroup with a udev rule: the rule's line
// for each, the file it goes into, the commands that apply it, and the group to join.
// Whole sentences.
std::string SerialGroupRuleAdvice(const std::vector<std::string>& ports);

// The hint for one port this user may not open, whose device belongs to `group` (empty
// when the system does not say): join the group, or, for a device of root's or of no
// known group, the udev rule. Starts with "Hint: ".
std::string PortAccessHint(const std::string& port, const std::string& group);

// One line about the ports the scan left out because this user may not open them:
// which they are and how to get access, grouped by the group to join. Empty when there
// are none.
std::string NoAccessAdvice(const PortScan& scan);

}  // namespace zandrel
