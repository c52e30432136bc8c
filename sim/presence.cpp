#include "sim/presence.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zandrel::sim {

Presence::Presence(const std::string& path) : notices_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (!notices_) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  if (inotify_add_watch(notices_.get(), path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    const int error = errno;  // before the message's string is built
    throw std::system_error(error, std::generic_category(), "inotify_add_watch " + path);
  }
}

void Presence::Update() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(notices_.get(), buffer, sizeof buffer);
    if (n <= 0) return;
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if ((event->mask & IN_OPEN) && open_files_++ == 0) ++visits_;
      if ((event->mask & IN_CLOSE) && open_files_ > 0 && --open_files_ == 0) left_ = true;
      at += sizeof(inotify_event) + event->len;
    }
  }
}

}  // namespace zandrel::sim
