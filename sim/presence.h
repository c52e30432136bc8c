#pragma once

#include <cstdint>
#include <string>

#include "base/posix_unique_fd.h"

namespace zandrel::sim {

// Who has the slave device open, from the kernel's open and close notices for it.
// The master alone cannot tell: it shows POLLHUP only while no slave is open, not
// before the first open, and a close followed at once by a new open can pass
// between two looks at it unseen.
class Presence {
 public:
  // Watches the device at `path`; throws std::system_error.
  explicit Presence(const std::string& path);

  // Readable when notices have come.
  int fd() const { return notices_.get(); }

  // Takes in the notices that have come.
  void Update();

  bool present() const { return open_files_ > 0; }
  // How often the device went from closed to open.
  std::uint32_t visits() const { return visits_; }
  // Whether every opener has closed the device since the last Arm().
  bool left() const { return left_; }
  void Arm() { left_ = false; }

 private:
  UniqueFd notices_;
  int open_files_ = 0;
  std::uint32_t visits_ = 0;
  bool left_ = false;
};

}  // namespace zandrel::sim
