// Who else has a device open, as /proc tells it (Linux).

#include "serial/posix_port_holders.h"

#include <dirent.h>
#include <linux/major.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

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
namespace {

void SortByPid(std::vector<PortHolder>& holders) {
  std::sort(holders.begin(), holders.end(), [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
}

// The processes with a descriptor on the device; `self` (-1: none) is left out.
std::vector<PortHolder> DescriptorHolders(const struct stat& device, const std::string& proc_root, long self) {
  std::vector<PortHolder> holders;
  const Dir processes = OpenDir(proc_root);
  if (!processes) return holders;
  const bool pty = IsPtySlave(device.st_rdev);
  const long pty_index = pty ? static_cast<long>(minor(device.st_rdev)) : -1;
  while (const dirent* process = readdir(processes.get())) {
    if (!IsNumber(process->d_name)) continue;
    const long pid = std::strtol(process->d_name, nullptr, 10);
    if (pid == self) continue;
    const std::string dir = proc_root + "/" + process->d_name;
    // Gone meanwhile, or not ours to look into (EACCES): left out.
    const Dir fds = OpenDir(dir + "/fd");
    if (!fds) continue;
    bool holds = false, far_end = false;
    while (const dirent* fd = readdir(fds.get())) {
      struct stat st {};
      if (fd->d_name[0] == '.' || stat((dir + "/fd/" + fd->d_name).c_str(), &st) != 0) continue;
      if (SameDevice(st, device))
        holds = true;
      else if (pty && IsPtyMaster(st) && PtyIndex(dir + "/fdinfo/" + fd->d_name) == pty_index)
        far_end = true;
      if (far_end || (holds && !pty)) break;
    }
    if (holds && !far_end) holders.push_back({pid, ReadComm(dir + "/comm")});
  }
  return holders;
}

// The processes that hold a lock (flock, fcntl or OFD) on the node: /proc/locks has a line
// per lock, "1: FLOCK  ADVISORY  WRITE 3140 00:05:372 0 EOF", the file as its file
// system's device (major and minor in hex) and inode. Waiters ("1: -> FLOCK ...") hold
// nothing yet. An OFD lock shows no pid (-1): it is told as held all the same.
std::vector<PortHolder> LockHolders(const struct stat& node, const std::string& proc_root) {
  std::vector<PortHolder> holders;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(node.st_dev), minor(node.st_dev),
                static_cast<unsigned long>(node.st_ino));
  std::ifstream locks(proc_root + "/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, kind, mode, access, file;
    long pid = 0;
    if (!(words >> number >> kind) || kind == "->") continue;
    if (!(words >> mode >> access >> pid >> file) || file != id) continue;
    holders.push_back({pid, pid > 0 ? ReadComm(proc_root + "/" + std::to_string(pid) + "/comm") : std::string()});
  }
  return holders;
}

}  // namespace

std::vector<PortHolder> HoldersOf(const struct stat& device, const std::string& proc_root) {
  std::vector<PortHolder> holders = DescriptorHolders(device, proc_root, getpid());
  SortByPid(holders);
  return holders;
}

std::vector<PortHolder> UsersOf(const struct stat& node, const std::string& proc_root) {
  std::vector<PortHolder> users = DescriptorHolders(node, proc_root, -1);
  for (PortHolder& locker : LockHolders(node, proc_root)) {
    const bool known = std::any_of(users.begin(), users.end(),
                                   [&](const PortHolder& user) { return locker.pid > 0 && user.pid == locker.pid; });
    if (!known) users.push_back(std::move(locker));
  }
  SortByPid(users);
  return users;
}

std::vector<PortHolder> PortHolders(const std::string& device_path, const std::string& proc_root) {
  struct stat device {};
  if (stat(device_path.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return {};
  return HoldersOf(device, proc_root);
}

std::string HeldOpenBy(const std::vector<PortHolder>& holders) {
  std::string text(kHeldOpenBy);
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i > 0) text += ", ";
    // An open-file lock names no process.
    text += holders[i].pid > 0 ? "process " + std::to_string(holders[i].pid) : std::string("a process not named");
    if (!holders[i].name.empty()) text += " (" + holders[i].name + ")";
  }
  return text;
}

}  // namespace zandrel
