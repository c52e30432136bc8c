// The port list on Linux: the tty class in sysfs names the devices, the active consoles are
// left out, an exclusive open tells which of the rest are free.

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "serial/com_port.h"
#include "serial/port_list.h"
#include "serial/posix_device.h"
#include "serial/posix_port_holders.h"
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
bool IsEmptyUartSlot(const fs::path& entry, const std::string& dev_path) {
  if (const int type = SerialCoreType(entry); type >= 0) return type == PORT_UNKNOWN;
  std::error_code ec;
  const fs::path driver = fs::read_symlink(entry / "device" / "driver", ec);
  if (ec || driver.filename() != "serial8250") return false;
  // A port someone uses is real, and is not opened to ask: the open would raise its DTR
  // and RTS.
  struct stat node {};
  if (stat(dev_path.c_str(), &node) == 0 && !UsersOf(node).empty()) return false;
  const int fd = open(dev_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;  // held by someone: a real port
  serial_struct serial{};
  const bool empty = ioctl(fd, TIOCGSERIAL, &serial) != 0 || serial.type == PORT_UNKNOWN;
  close(fd);
  return empty;
}

}  // namespace

std::vector<std::string> SerialDevicePaths(const std::string& sys_class_tty, const std::string& dev_dir,
                                           const std::set<std::string>& unopened) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sys_class_tty, ec)) {
    std::error_code link_error;
    // Virtual terminals, ptys and the console have no device behind them.
    if (!fs::is_symlink(entry.path() / "device", link_error)) continue;
    const std::string dev_path = (fs::path(dev_dir) / entry.path().filename()).string();
    if (!unopened.contains(entry.path().filename().string()) && IsEmptyUartSlot(entry.path(), dev_path)) continue;
    paths.push_back(dev_path);
  }
  std::sort(paths.begin(), paths.end(), NaturalLess);
  return paths;
}

void ListComPorts(std::vector<std::string>& Strings, const std::vector<std::string>& candidates) {
  std::vector<std::string> sorted = candidates;
  std::stable_sort(sorted.begin(), sorted.end(), NaturalLess);
  for (const auto& path : sorted) {
    TComErrorInfo error;
    const int fd = OpenExclusive(path, error);
    if (fd < 0) continue;
    CloseExclusive(fd);
    Strings.push_back(path);
  }
}

std::set<std::string> ActiveConsoles(const std::string& sys, const std::string& proc) {
  std::set<std::string> names;
  // "tty0 ttyS0": every console the kernel writes to, on one line.
  std::ifstream active(fs::path(sys) / "class" / "tty" / "console" / "active");
  for (std::string name; active >> name;) names.insert(name);
  // "ttyS0                -W- (EC p a)    4:64": the name leads each line.
  std::ifstream consoles(fs::path(proc) / "consoles");
  for (std::string line; std::getline(consoles, line);) {
    std::istringstream words(line);
    if (std::string name; words >> name) names.insert(name);
  }
  return names;
}

std::vector<std::string> SplitPortPaths(const std::string& value) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t end = std::min(value.find(':', start), value.size());
    if (end > start) paths.push_back(value.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

PortSources PortSources::FromEnvironment() {
  PortSources sources;
  if (const char* extra = std::getenv("ZANDREL_EXTRA_PORTS")) sources.extra = SplitPortPaths(extra);
  return sources;
}

namespace {

// The tty name a device path stands for: the last part of where its links lead
// (/dev/serial/by-id/usb-...-port0 is ttyUSB0), or of the path itself when it leads
// nowhere.
std::string TtyName(const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  return (ec ? fs::path(path) : resolved).filename().string();
}

std::string OwningGroup(const std::string& path) {
  struct stat node {};
  if (stat(path.c_str(), &node) != 0) return {};
  if (const struct group* owner = getgrgid(node.st_gid)) return owner->gr_name;
  return std::to_string(node.st_gid);
}

}  // namespace

PortScan ScanComPorts(const PortSources& sources) {
  PortScan scan;
  const std::set<std::string> consoles = ActiveConsoles(sources.sys, sources.proc);
  std::vector<std::string> candidates =
      SerialDevicePaths((fs::path(sources.sys) / "class" / "tty").string(), sources.dev, consoles);
  for (const std::string& path : sources.extra)
    if (std::find(candidates.begin(), candidates.end(), path) == candidates.end()) candidates.push_back(path);

  std::set<std::string> seen;  // the same device under two names is probed once
  for (const std::string& path : candidates) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    if (!seen.insert(ec ? path : resolved.string()).second) continue;
    // A console is not even opened: taking it over would reconfigure the line the kernel
    // writes its messages to.
    if (consoles.contains(TtyName(path)) || consoles.contains(fs::path(path).filename().string())) {
      scan.skipped.push_back({path, PortSkip::Console, 0, {}, {}});
      continue;
    }
    TComErrorInfo error;
    const int fd = OpenExclusive(path, error);
    if (fd >= 0) {
      CloseExclusive(fd);
      scan.ports.push_back(path);
    } else if (error.code == EACCES || error.code == EPERM) {
      scan.skipped.push_back({path, PortSkip::NotAllowed, error.code, error.text, OwningGroup(path)});
    } else {
      scan.skipped.push_back({path, PortSkip::Unavailable, error.code, error.text, {}});
    }
  }
  return scan;
}

PortScan ScanComPorts() { return ScanComPorts(PortSources::FromEnvironment()); }

bool IsSystemConsole(const std::string& port, const PortSources& sources) {
  std::error_code error;
  const fs::path device(port);
  // /dev/console is the console, whichever line it is.
  if (fs::equivalent(device, fs::path(sources.dev) / "console", error)) return true;
  for (const std::string& name : ActiveConsoles(sources.sys, sources.proc)) {
    if (device.filename() == name && device.parent_path() == fs::path(sources.dev)) return true;
    if (fs::equivalent(device, fs::path(sources.dev) / name, error)) return true;
  }
  return false;
}

bool IsSystemConsole(const std::string& port) { return IsSystemConsole(port, PortSources{}); }

void ListComPorts(std::vector<std::string>& Strings) {
  const PortScan scan = ScanComPorts();
  Strings.insert(Strings.end(), scan.ports.begin(), scan.ports.end());
}

std::string ExamplePortName() { return "/dev/ttyUSB0"; }

}  // namespace zandrel
