#pragma once

// Waiting against deadlines on the steady clock.

#include <poll.h>
#include <time.h>

#include <chrono>
#include <span>

namespace zandrel::sim {

using Clock = std::chrono::steady_clock;

// Waits in ppoll until one of `fds` is ready or `deadline` passes. Returns what
// ppoll returns (0 on time-out, -1 with errno set on failure).
int PollUntil(std::span<pollfd> fds, Clock::time_point deadline);

// Sleeps until `until`, or until `stop_fd` becomes readable; false when stopped.
bool SleepUntil(int stop_fd, Clock::time_point until);

}  // namespace zandrel::sim
