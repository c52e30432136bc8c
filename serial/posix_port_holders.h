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
std::vector<PortHolder> HoldersOf(const struct stat& device, const std::string& procRoot = "/proc");

}  // namespace zandrel
