// The device folder watched through inotify: the system's device manager makes and removes
// the nodes there as devices come and go.

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "ui/port_list_watch.h"

namespace zandrel {

PortListWatch::PortListWatch(const std::string& folder) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
  if (inotify_add_watch(fd_, folder.c_str(), kChanges) < 0) {
    close(fd_);
    fd_ = -1;
  }
}

PortListWatch::~PortListWatch() {
  if (fd_ >= 0) close(fd_);
}

bool PortListWatch::MayBePort(const std::string& name) {
  return name.rfind("tty", 0) == 0 || name.rfind("rfcomm", 0) == 0;
}

bool PortListWatch::TakeChanges() {
  if (fd_ < 0) return false;
  bool port = false;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EAGAIN: nothing more waits
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      // Events were lost: anything may have changed.
      if (event.mask & IN_Q_OVERFLOW) port = true;
      if (event.len > 0 && MayBePort(std::string(name, strnlen(name, event.len)))) port = true;
      at += sizeof(inotify_event) + event.len;
    }
  }
  return port;
}

}  // namespace zandrel
