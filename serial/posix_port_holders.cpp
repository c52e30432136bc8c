// Who else has a device open, as /proc tells it (Linux).

#include "serial/posix_port_holders.h"

#include <dirent.h>
#include <linux/major.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace zandrel {

namespace {

// A pty slave's device number is its index in devpts (/dev/pts/3 is 136:3).
bool IsPtySlave(dev_t rdev) { return major(rdev) == UNIX98_PTY_SLAVE_MAJOR; }

// /dev/ptmx, as every pty master descriptor stats.
bool IsPtyMaster(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == TTYAUX_MAJOR && minor(st.st_rdev) == 2;
}

// The index of the pty whose master a descriptor is, from its fdinfo; -1 when not told.
long PtyIndex(const std::string& fdinfo) {
  std::ifstream in(fdinfo);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("tty-index:")) return std::strtol(line.c_str() + 10, nullptr, 10);
  return -1;
}

// Whether the file behind a descriptor (st) is the device that `device` describes.
bool SameDevice(const struct stat& st, const struct stat& device) {
  if (!S_ISCHR(st.st_mode) || st.st_rdev != device.st_rdev) return false;
  // Every devpts instance (a container's own) numbers its ptys from 0, so the number
  // names a pty slave only together with the instance it lives in.
  return !IsPtySlave(device.st_rdev) || st.st_dev == device.st_dev;
}

bool IsNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

std::string ReadComm(const std::string& file) {
  std::ifstream in(file);
  std::string name;
  std::getline(in, name);
  return name;
}

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

Dir OpenDir(const std::string& path) { return Dir(opendir(path.c_str()), closedir); }

}  // namespace

// A descriptor's entry under /proc/PID/fd stats as the file it is open on, whatever name
// it was opened by.
//
// A process that holds the master of a pty as well as its slave is the pty's far end,
// not a rival reader: socat, for one, keeps the slave open so that the line does not
// hang up while nobody else has it open.
std::vector<PortHolder> HoldersOf(const struct stat& device, const std::string& procRoot) {
  std::vector<PortHolder> holders;
  const Dir processes = OpenDir(procRoot);
  if (!processes) return holders;
  const long self = getpid();
  const bool pty = IsPtySlave(device.st_rdev);
  const long ptyIndex = pty ? static_cast<long>(minor(device.st_rdev)) : -1;
  while (const dirent* process = readdir(processes.get())) {
    if (!IsNumber(process->d_name)) continue;
    const long pid = std::strtol(process->d_name, nullptr, 10);
    if (pid == self) continue;
    const std::string dir = procRoot + "/" + process->d_name;
    // Gone meanwhile, or not ours to look into (EACCES): left out.
    const Dir fds = OpenDir(dir + "/fd");
    if (!fds) continue;
    bool holds = false, farEnd = false;
    while (const dirent* fd = readdir(fds.get())) {
      struct stat st {};
      if (fd->d_name[0] == '.' || stat((dir + "/fd/" + fd->d_name).c_str(), &st) != 0) continue;
      if (SameDevice(st, device))
        holds = true;
      else if (pty && IsPtyMaster(st) && PtyIndex(dir + "/fdinfo/" + fd->d_name) == ptyIndex)
        farEnd = true;
      if (farEnd || (holds && !pty)) break;
    }
    if (holds && !farEnd) holders.push_back({pid, ReadComm(dir + "/comm")});
  }
  std::sort(holders.begin(), holders.end(), [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
  return holders;
}

std::vector<PortHolder> PortHolders(const std::string& device_path, const std::string& proc_root) {
  struct stat device {};
  if (stat(device_path.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return {};
  return HoldersOf(device, proc_root);
}

std::string HeldOpenBy(const std::vector<PortHolder>& holders) {
  std::string text(kHeldOpenBy);
  for (std::size_t i = 0; i < holders.size(); ++i) {
    text += (i == 0 ? "process " : ", process ") + std::to_string(holders[i].pid);
    if (!holders[i].name.empty()) text += " (" + holders[i].name + ")";
  }
  return text;
}

}  // namespace zandrel
