// The port list on Linux: the tty class in sysfs names the devices, an exclusive open tells
// which of them are free.

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "serial/com_port.h"
#include "serial/port_list.h"
#include "serial/posix_device.h"
#include "serial/posix_port_list.h"

namespace zandrel {

namespace {

namespace fs = std::filesystem;

// Serial core's "type" attribute of the tty: the UART kind, 0 (PORT_UNKNOWN) where the
// driver made a node for a possible UART that is not there. -1 when the attribute is
// missing or unreadable (not a serial-core port, or an older kernel).
int SerialCoreType(const fs::path& entry) {
  std::ifstream in(entry / "type");
  int type = -1;
  if (!(in >> type)) return -1;
  return type;
}

// An empty UART slot, which cannot be opened for use. The type attribute tells; where it
// is missing, the 8250 driver's own nodes are asked through TIOCGSERIAL. (Since Linux 6.5
// the device's driver link names serial-base's "port" rather than serial8250, so only
// the attribute finds the empty slots there.)
bool IsEmptyUartSlot(const fs::path& entry, const std::string& devPath) {
  if (const int type = SerialCoreType(entry); type >= 0) return type == PORT_UNKNOWN;
  std::error_code ec;
  const fs::path driver = fs::read_symlink(entry / "device" / "driver", ec);
  if (ec || driver.filename() != "serial8250") return false;
  const int fd = open(devPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;  // held by someone: a real port
  serial_struct serial{};
  const bool empty = ioctl(fd, TIOCGSERIAL, &serial) != 0 || serial.type == PORT_UNKNOWN;
  close(fd);
  return empty;
}

}  // namespace

std::vector<std::string> SerialDevicePaths(const std::string& sysClassTty, const std::string& devDir) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sysClassTty, ec)) {
    std::error_code linkError;
    // Virtual terminals, ptys and the console have no device behind them.
    if (!fs::is_symlink(entry.path() / "device", linkError)) continue;
    const std::string devPath = (fs::path(devDir) / entry.path().filename()).string();
    if (IsEmptyUartSlot(entry.path(), devPath)) continue;
    paths.push_back(devPath);
  }
  std::sort(paths.begin(), paths.end(), NaturalLess);
  return paths;
}

void ListComPorts(std::vector<std::string>& Strings, const std::vector<std::string>& Candidates) {
  std::vector<std::string> sorted = Candidates;
  std::stable_sort(sorted.begin(), sorted.end(), NaturalLess);
  for (const auto& path : sorted) {
    TComErrorInfo error;
    const int fd = OpenExclusive(path, error);
    if (fd < 0) continue;
    CloseExclusive(fd);
    Strings.push_back(path);
  }
}

void ListComPorts(std::vector<std::string>& Strings) { ListComPorts(Strings, SerialDevicePaths()); }

}  // namespace zandrel
