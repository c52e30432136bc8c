// What Linux tells of a serial port: its driver and USB ids from sysfs, and the group
// that owns its device node.

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <fstream>

#include "cli/port_info.h"

namespace zandrel::cli {
namespace {

namespace fs = std::filesystem;

// Where udev keeps a link per serial device named after its USB ids and serial number.
constexpr const char* kByIdFolder = "/dev/serial/by-id";

// The first line of a sysfs attribute, without the trailing blanks and line break.
std::string ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// The device's own path with every link resolved, or the path as given when it is gone.
fs::path Resolved(const std::string& device_path) {
  std::error_code error;
  fs::path resolved = fs::canonical(device_path, error);
  return error ? fs::path(device_path) : resolved;
}

// Whether a walk up from a device at `dir` has not yet reached `root` (or the top of the
// file system), so it may look at `dir`.
bool StillBelow(const fs::path& dir, const fs::path& root) {
  return dir != root && dir.has_relative_path() && dir != dir.parent_path();
}

}  // namespace

PortInfo DescribePort(const std::string& device_path, const std::string& sys_root) {
  PortInfo info;
  info.path = device_path;
  info.by_id = LinksToDevice(device_path, kByIdFolder);
  const std::string name = Resolved(device_path).filename().string();
  if (name.empty()) return info;

  std::error_code error;
  const fs::path root = fs::canonical(sys_root, error);
  if (error) return info;
  const fs::path device = fs::canonical(root / "class" / "tty" / name / "device", error);
  if (error) return info;

  // The driver that serves the port: newer kernels hang the tty off the serial core's
  // own port and controller devices, whose drivers say nothing; the real one is above.
  for (fs::path dir = device; StillBelow(dir, root); dir = dir.parent_path()) {
    const fs::path driver = fs::read_symlink(dir / "driver", error);
    if (error || driver.parent_path().parent_path().filename() == "serial-base") continue;
    info.driver = driver.filename().string();
    break;
  }

  // The USB device is the nearest parent with a vendor id: the tty hangs off one of its
  // interfaces (and, for usb-serial, off a port below the interface).
  for (fs::path dir = device; StillBelow(dir, root); dir = dir.parent_path()) {
    if (!fs::exists(dir / "idVendor", error)) continue;
    info.usb_vendor = ReadAttribute(dir / "idVendor");
    info.usb_product = ReadAttribute(dir / "idProduct");
    info.serial = ReadAttribute(dir / "serial");
    info.manufacturer = ReadAttribute(dir / "manufacturer");
    info.product = ReadAttribute(dir / "product");
    break;
  }
  return info;
}

std::string DeviceGroup(const std::string& device_path) {
  struct stat node {};
  if (stat(device_path.c_str(), &node) != 0) return {};
  const struct group* owner = getgrgid(node.st_gid);
  return owner != nullptr ? owner->gr_name : std::string();
}

PortOpenFailure ExaminePortOpenError(int error, const std::string& port) {
  PortOpenFailure failure;
  if (error == EACCES || error == EPERM) {
    failure.kind = PortOpenFailure::Kind::NotAllowed;
    failure.group = DeviceGroup(port);
  } else if (error == ENOENT || error == ENODEV || error == ENXIO) {
    // No node, or a node with no device behind it (an adapter unplugged, an empty slot).
    failure.kind = PortOpenFailure::Kind::Missing;
    failure.missing_note =
        "A USB adapter's name comes and goes with the adapter (its name under /dev/serial/by-id stays the "
        "same); \"zandrel-cli ports\" lists the serial ports there are.";
  } else if (error == ENOTTY) {
    // The open worked, but the terminal settings did not: it is no serial port.
    failure.kind = PortOpenFailure::Kind::NotASerialPort;
  } else if (error == EBUSY || error == EAGAIN || error == EWOULDBLOCK) {
    failure.kind = PortOpenFailure::Kind::Held;
    const auto holders = PortHolders(port);
    if (!holders.empty()) failure.held_by = HeldOpenBy(holders);
    failure.holder_count = static_cast<int>(holders.size());
    failure.unknown_holder_note = "/proc does not tell which (it may belong to another user).";
  }
  return failure;
}

}  // namespace zandrel::cli
