#include "sim/deadline.h"

#include "base/posix_deadline.h"

namespace zandrel::sim {

int PollUntil(std::span<pollfd> fds, Clock::time_point deadline) {
  const timespec timeout = TimespecUntil(deadline);
  return ppoll(fds.data(), fds.size(), &timeout, nullptr);
}

bool SleepUntil(int stop_fd, Clock::time_point until) {
  for (;;) {
    if (Clock::now() >= until) return true;
    pollfd stop{stop_fd, POLLIN, 0};
    if (PollUntil({&stop, 1}, until) > 0) return false;
  }
}

}  // namespace zandrel::sim
