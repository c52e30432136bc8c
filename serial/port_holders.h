#pragma once

// Who else has a serial device open: the processes that an open of the port would share
// it with, named for the user.

#include <string>
#include <string_view>
#include <vector>

namespace zandrel {

struct PortHolder {
  long pid = 0;
  std::string name;  // the process's command name; empty when it could not be read
};

// The processes other than this one that have the device of device_path open, through
// any of its nodes, in pid order, as far as proc_root (the real /proc, or a tree laid
// out like it) shows them: processes whose descriptors we may not look at (other users',
// unless we are root) are left out. So is the far end of a pty that holds the slave too.
// Empty when device_path is not a character device.
std::vector<PortHolder> PortHolders(const std::string& device_path, const std::string& proc_root = "/proc");

// The words that bring in the holders in a message.
inline constexpr std::string_view kHeldOpenBy = "held open by ";

// The words of an open that was refused as busy although no one the system shows holds
// the port.
inline constexpr std::string_view kUnseenHolder = "no program this user can see holds it";

// "held open by process 3140 (python3), process 3152 (minicom)".
std::string HeldOpenBy(const std::vector<PortHolder>& holders);

}  // namespace zandrel
