// Which files a run may write on Linux: never a serial port (nor any other terminal),
// never a FIFO that would keep the open waiting for a reader.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string_view>

#include "engine/file_checks.h"

namespace zandrel {
namespace {

// The majors of the pseudo-terminals' slaves (Unix98), which sysfs does not list.
constexpr unsigned kFirstPtySlaveMajor = 136;
constexpr unsigned kLastPtySlaveMajor = 143;

// Whether a character device is a terminal (a serial port among them): sysfs names the
// class of every device it lists (tty, or mem for /dev/null). One it does not list, and
// that is no pseudo-terminal either, is taken for one: nothing says it is not.
bool IsTerminalDevice(dev_t rdev) {
  if (major(rdev) >= kFirstPtySlaveMajor && major(rdev) <= kLastPtySlaveMajor) return true;
  char link[64];
  std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", major(rdev), minor(rdev));
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return true;
  return std::string_view(target, static_cast<std::size_t>(n)).ends_with("/tty");
}

// Whether the file is this program's own standard output or error, where it writes anyway
// (/dev/stdout, /dev/stderr, or the terminal it runs on by its name).
bool IsOwnOutput(const struct stat& file) {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat own {};
    if (fstat(fd, &own) == 0 && own.st_dev == file.st_dev && own.st_ino == file.st_ino && own.st_rdev == file.st_rdev)
      return true;
  }
  return false;
}

}  // namespace

OutputOpeningGuard::OutputOpeningGuard(const std::string& name) {
  struct stat file {};
  if (stat(name.c_str(), &file) == 0 && S_ISFIFO(file.st_mode))
    reader_ = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

OutputOpeningGuard::~OutputOpeningGuard() {
  if (reader_ >= 0) close(reader_);
}

bool IsNullDevice(const std::string& name) {
  struct stat file {};
  return stat(name.c_str(), &file) == 0 && S_ISCHR(file.st_mode) && file.st_rdev == makedev(1, 3);
}

std::optional<std::string> RefuseOutputFile(const std::string& name, const std::string& verb) {
  struct stat file {};
  // A new name, or one the open will say why it cannot be opened.
  if (stat(name.c_str(), &file) != 0 || S_ISREG(file.st_mode) || IsOwnOutput(file)) return std::nullopt;
  const std::string refused = "I/O error: cannot " + verb + " " + name + ": it is ";
  if (S_ISCHR(file.st_mode)) {
    if (IsTerminalDevice(file.st_rdev)) return refused + "a serial port or a terminal, not a file";
    return std::nullopt;  // /dev/null and the like
  }
  if (S_ISFIFO(file.st_mode)) {
    // Opened without waiting: only a FIFO that someone reads from opens so.
    const int fd = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return refused + "a FIFO (named pipe) that no one reads from, whose open would wait for a reader";
    close(fd);
    return std::nullopt;
  }
  return RefuseNonRegularFile(name, verb);
}

}  // namespace zandrel
