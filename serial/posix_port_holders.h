#pragma once

// Who else has a device open, for the exclusive open, which knows the device by the
// descriptor it opened rather than by a name.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "serial/port_holders.h"

namespace zandrel {

// Every process but this one with a descriptor on the device that `device` (a stat of
// it) describes, as PortHolders tells them.
std::vector<PortHolder> HoldersOf(const struct stat& device, const std::string& proc_root = "/proc");

// Everyone who uses the device at `node` (a stat of its node, taken before any open), as
// far as the system shows it without opening the device: the processes with a descriptor
// on it, this one included (a second opening of our own), and those that hold a lock on
// the node, whatever their user (procRoot/locks shows every user's), in pid order.
std::vector<PortHolder> UsersOf(const struct stat& node, const std::string& proc_root = "/proc");

}  // namespace zandrel
