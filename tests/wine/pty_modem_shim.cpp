// A test fixture preloaded into Wine (LD_PRELOAD) so that a pseudo-terminal can stand in
// for a serial port: a pty has no modem lines, so the kernel refuses TIOCMGET and its
// kin on it, and Wine's WaitCommEvent gives up when it cannot read the modem status.
// On pty slaves only, this makes the modem-line requests succeed (the lines keep what
// was set, with CTS, DSR and CD up as if a device were attached) and TIOCGICOUNT report
// zero counters. Every other request, and every request on any other descriptor, goes to
// the C library unchanged. Built for the host; never part of a shipped program.

#include <dlfcn.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);

// Unix98 pty slaves: character devices with majors 136 to 143.
bool IsPtySlave(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143;
}

// The lines a real port would show with a device attached, plus what the host set.
std::atomic<int> g_lines{TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR};

IoctlFunction RealIoctl() {
  static IoctlFunction real = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
  return real;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);

  switch (request) {
    case TIOCMGET:
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
    case TIOCGICOUNT:
      if (!IsPtySlave(fd)) break;
      if (request == TIOCGICOUNT) {
        std::memset(arg, 0, sizeof(serial_icounter_struct));
      } else if (request == TIOCMGET) {
        *static_cast<int*>(arg) = g_lines.load();
      } else {
        const int bits = *static_cast<const int*>(arg) & (TIOCM_DTR | TIOCM_RTS);
        if (request == TIOCMSET) g_lines = (g_lines.load() & ~(TIOCM_DTR | TIOCM_RTS)) | bits;
        if (request == TIOCMBIS) g_lines |= bits;
        if (request == TIOCMBIC) g_lines &= ~bits;
      }
      return 0;
    default:
      break;
  }
  return RealIoctl()(fd, request, arg);
}
