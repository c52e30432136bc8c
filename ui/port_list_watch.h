#pragma once

// Tells when a serial device comes or goes: the entries of the device folder whose names
// serial ports have (tty..., rfcomm...) that are made, removed, renamed, or whose owner or
// mode changes (the system gives a new node its group and permissions just after making
// it). The window watches its descriptor and makes the port list again after a burst.

#include <string>

namespace zandrel {

class PortListWatch {
 public:
  // Watches `folder` (the system's device folder unless a test names another). Watches
  // nothing when the system refuses the watch: Descriptor() is then -1.
  explicit PortListWatch(const std::string& folder = "/dev");
  ~PortListWatch();
  PortListWatch(const PortListWatch&) = delete;
  PortListWatch& operator=(const PortListWatch&) = delete;

  // Readable when changes wait; -1 when nothing is watched.
  int Descriptor() const { return fd_; }
  // Takes the changes that wait, without waiting for more: true when one of them is a
  // serial port's.
  bool TakeChanges();

  // Whether an entry of that name in the device folder may be a serial port.
  static bool MayBePort(const std::string& name);

 private:
  int fd_ = -1;
};

}  // namespace zandrel
