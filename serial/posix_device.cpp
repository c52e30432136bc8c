// The exclusive open of a tty on POSIX (Linux), and who else has a device open, as /proc
// tells it.

#include "serial/posix_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/major.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "serial/com_port.h"
#include "serial/port_holders.h"

namespace zandrel {

namespace {

int Fail(int code, TComErrorInfo& error, const std::string& detail = {}) {
  error = {code, SystemErrorText(code) + detail};
  return -1;
}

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

// Every process but this one with a descriptor on the device. A descriptor's entry under
// /proc/PID/fd stats as the file it is open on, whatever name it was opened by.
//
// A process that holds the master of a pty as well as its slave is the pty's far end,
// not a rival reader: socat, for one, keeps the slave open so that the line does not
// hang up while nobody else has it open.
std::vector<PortHolder> Holders(const struct stat& device, const std::string& procRoot) {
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

}  // namespace

int OpenExclusive(const std::string& path, TComErrorInfo& error, bool empty_input) {
  error = {};
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(errno, error);
  auto fail = [&](int err) {
    close(fd);
    return Fail(err, error);
  };
  // flock as well as TIOCEXCL: root ignores TIOCEXCL, and flock also keeps out a second
  // opening inside this process. A lock that someone else holds means the port is busy,
  // not that we should try again shortly, as flock's EWOULDBLOCK would have it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
  // Root also passes a tty that another program made exclusive without a lock; such a
  // port is held all the same.
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive) return fail(EBUSY);
  if (ioctl(fd, TIOCEXCL) != 0) return fail(errno);
  // What waited in the input queue before this opening is stale; empty it now, while the
  // port is ours, rather than after the look at /proc below, which takes tens of
  // milliseconds: a far end that answers at once must not lose what it sent meanwhile.
  if (empty_input) tcflush(fd, TCIFLUSH);
  // The lock and the exclusive mode keep out only those who come later or lock too. A
  // program that already had the port open plainly would go on reading, and take bytes
  // of the recorder's answers away from us.
  struct stat device {};
  if (fstat(fd, &device) == 0) {
    if (const auto holders = Holders(device, "/proc"); !holders.empty()) {
      CloseExclusive(fd);
      return Fail(EBUSY, error, "; " + HeldOpenBy(holders));
    }
  }
  return fd;
}

void CloseExclusive(int fd) {
  // The tty keeps TIOCEXCL while anyone else has it open; give it up before leaving.
  ioctl(fd, TIOCNXCL);
  close(fd);
}

std::vector<PortHolder> PortHolders(const std::string& device_path, const std::string& proc_root) {
  struct stat device {};
  if (stat(device_path.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return {};
  return Holders(device, proc_root);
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
