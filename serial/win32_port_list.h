#pragma once

// Where the Windows port list finds its ports: the system's lists of serial devices, and
// the exclusive open that tells which of them are free. Apart, so that a test can give
// lists and opens of its own.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "serial/com_port.h"
#include "serial/port_list.h"

namespace zandrel {

// A COM port as one of the system's lists names it.
struct Win32ListedPort {
  std::string name;    // as the list gives it: "COM3"
  std::string device;  // the kernel device behind it ("\Device\Serial0", "\Device\BthModem2"); may be empty
};

struct Win32PortSources {
  // The ports the system knows: the serial devices of HARDWARE\DEVICEMAP\SERIALCOMM and
  // the COM names among the DOS device names (QueryDosDevice), with what each leads to.
  // A port may come from both.
  std::function<std::vector<Win32ListedPort>()> listed;
  // Whether the system reaches ports that none of its lists names: Wine maps COMn to a
  // Unix device through a link in its dosdevices folder, without a trace in either list
  // (a port given in its Ports key is listed). Where both lists are empty, the names COM1
  // to COM256 are probed then, and only those that open are shown; on Windows a name that
  // no list names does not exist.
  std::function<bool()> maps_unlisted_ports;
  // The exclusive open of TComPort::Open, released at once: code 0 when the port opened,
  // else why not. The ports are probed side by side, each on a thread of its own.
  std::function<TComErrorInfo(const std::string& name)> probe;
  // How long the scan waits for the opens: a driver that has not answered by then (a
  // wedged one never does) leaves its port out, with ERROR_TIMEOUT.
  std::chrono::milliseconds probe_limit{3000};

  // The system's own.
  static Win32PortSources System();
};

// Whether the kernel device is a Bluetooth serial link ("\Device\BthModem0"), which an
// open makes the system connect to the paired device, for seconds or more.
bool IsBluetoothDevice(const std::string& device);

// The ports of Sources' lists in ascending number, by the names the open takes ("COM3",
// "\\.\COM12"): Bluetooth links left out unopened, each of the others probed once and
// left out, with the reason, when it does not open.
PortScan ScanComPorts(const Win32PortSources& sources);

}  // namespace zandrel
