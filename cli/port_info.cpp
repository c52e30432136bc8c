#include "cli/port_info.h"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace zandrel::cli {
namespace {

namespace fs = std::filesystem;

std::string ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// The device's own path with every link resolved, or the path as given when it is gone.
fs::path Resolved(const std::string& device_path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(device_path, ec);
  return ec ? fs::path(device_path) : resolved;
}

}  // namespace

PortInfo DescribePort(const std::string& device_path, const std::string& sys_root) {
  PortInfo info;
  info.path = device_path;
  const std::string name = Resolved(device_path).filename().string();
  if (name.empty()) return info;

  std::error_code ec;
  const fs::path root = fs::canonical(sys_root, ec);
  if (ec) return info;
  const fs::path device = fs::canonical(root / "class" / "tty" / name / "device", ec);
  if (ec) return info;

  // The driver that serves the port: newer kernels hang the tty off the serial core's
  // own port and controller devices, whose drivers say nothing; the real one is above.
  for (fs::path dir = device; dir != root && dir.has_relative_path() && dir != dir.parent_path();
       dir = dir.parent_path()) {
    const fs::path driver = fs::read_symlink(dir / "driver", ec);
    if (ec || driver.parent_path().parent_path().filename() == "serial-base") continue;
    info.driver = driver.filename().string();
    break;
  }

  // The USB device is the nearest parent with a vendor id: the tty hangs off one of its
  // interfaces (and, for usb-serial, off a port below the interface).
  for (fs::path dir = device; dir != root && dir.has_relative_path() && dir != dir.parent_path();
       dir = dir.parent_path()) {
    if (!fs::exists(dir / "idVendor", ec)) continue;
    info.usb_vendor = ReadLine(dir / "idVendor");
    info.usb_product = ReadLine(dir / "idProduct");
    info.serial = ReadLine(dir / "serial");
    info.manufacturer = ReadLine(dir / "manufacturer");
    info.product = ReadLine(dir / "product");
    break;
  }
  return info;
}

std::string FormatPortInfo(const PortInfo& info) {
  std::string line = info.path;
  line += "  driver " + (info.driver.empty() ? std::string("-") : info.driver);
  if (!info.usb_vendor.empty()) line += "  usb " + info.usb_vendor + ":" + info.usb_product;
  if (!info.serial.empty()) line += "  serial " + info.serial;
  std::string words = info.manufacturer;
  if (!info.product.empty()) words += (words.empty() ? "" : " ") + info.product;
  if (!words.empty()) line += "  (" + words + ")";
  return line;
}

std::string PortOpenHint(int error, const std::string& port, const std::string& reason) {
  if (error == EACCES || error == EPERM) {
    std::string group = "dialout";
    struct stat st {};
    if (stat(port.c_str(), &st) == 0) {
      if (const struct group* g = getgrgid(st.st_gid); g != nullptr) group = g->gr_name;
    }
    return "Hint: your user may not open " + port + ". Serial ports belong to the group " + group +
           "; join it with \"sudo usermod -aG " + group + " $USER\", then log out and in again.";
  }
  if (error == EBUSY || error == EAGAIN || error == EWOULDBLOCK) {
    if (const auto named = reason.find(kHeldOpenBy); named != std::string::npos) {
      const bool several = reason.find(", process ", named) != std::string::npos;
      return "Hint: close " + port + (several ? " in the programs named above, or end them" :
                                                " in the program named above, or end it") + ", then try again.";
    }
    const auto holders = PortHolders(port);
    if (holders.empty()) {
      return "Hint: another program holds " + port +
             " open; /proc does not tell which (it may belong to another user).";
    }
    return "Hint: " + port + " is " + HeldOpenBy(holders) + (holders.size() == 1 ? "; end it" : "; end them") +
           ", then try again.";
  }
  return {};
}

}  // namespace zandrel::cli
