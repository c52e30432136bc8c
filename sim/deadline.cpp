#include "sim/deadline.h"

namespace zandrel::sim {

timespec TimeUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  if (left.count() <= 0) return timespec{0, 0};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((left - seconds).count())};
}

int PollUntil(std::span<pollfd> fds, Clock::time_point deadline) {
  const timespec timeout = TimeUntil(deadline);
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
