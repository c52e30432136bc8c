#pragma once

// Keeps a COM port to one opening where the system does not. Windows' serial drivers
// refuse a second CreateFile of a port opened without sharing; Wine maps a COM port to a
// Unix tty and checks no share mode on it, so there two openings would both get the port
// and read each other's bytes. The guard is a named mutex per port, held by the opening:
// a second opening (in any process of the session) finds it and is refused as Windows
// refuses it, and the port list leaves the port out.

#include <string>

#include "serial/win32_unique_handle.h"

namespace zandrel {

class PortGuard {
 public:
  // Takes the guard of PortName ("COM5" and "\\.\COM5" are one port); false when another
  // opening holds it.
  bool Take(const std::string& PortName);
  void Release() { mutex_.Reset(); }

  // Whether an opening holds the guard of PortName now.
  static bool IsHeld(const std::string& PortName);

 private:
  UniqueHandle mutex_;
};

}  // namespace zandrel
