// A test fixture preloaded into Wine (LD_PRELOAD) so that a pseudo-terminal can stand in
// for a serial port: a pty has no modem lines, so the kernel refuses TIOCMGET and its
// kin on it, and Wine's WaitCommEvent gives up when it cannot read the modem status.
// On pty slaves only, this makes the modem-line requests succeed (the lines keep what
// was set, with CTS, DSR and CD up as if a device were attached) and TIOCGICOUNT report
// zero counters. Every other request, and every request on any other descriptor, goes to
// the C library unchanged.
// With ZANDREL_SHIM_HUNG_PATH set, a stat() of exactly that path waits 60 s first: Wine
// looks up a COM port's link in its dosdevices folder that way as the port is opened, so
// the open of a port mapped there stands for one whose driver does not answer (in the
// program's own process only, never in the Wine server). Built for the host; never part of
// a shipped program.

#include <dlfcn.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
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

using StatFunction = int (*)(const char*, struct stat*);

StatFunction RealStat() {
  static StatFunction real = reinterpret_cast<StatFunction>(dlsym(RTLD_NEXT, "stat"));
  return real;
}

// The Wine server, which serves every program of the prefix, is never held up.
bool InWineServer() {
  static const bool kServer = [] {
    char name[32] = {};
    if (FILE* comm = std::fopen("/proc/self/comm", "r")) {
      if (std::fgets(name, sizeof name, comm) == nullptr) name[0] = '\0';
      std::fclose(comm);
    }
    return std::strncmp(name, "wineserver", 10) == 0;
  }();
  return kServer;
}

}  // namespace

extern "C" int stat(const char* path, struct stat* buf) noexcept {
  const char* hung = std::getenv("ZANDREL_SHIM_HUNG_PATH");
  if (hung != nullptr && *hung != '\0' && std::strcmp(path, hung) == 0 && !InWineServer()) sleep(60);
  return RealStat()(path, buf);
}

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
