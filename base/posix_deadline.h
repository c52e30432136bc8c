#pragma once

// Deadlines of std::chrono for the POSIX calls that take the time left as a timespec
// (ppoll, sigtimedwait).

#include <time.h>

#include <chrono>

namespace zandrel {

// The time from now until the deadline, zero once it has passed.
inline timespec TimespecUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left < std::chrono::steady_clock::duration::zero()) left = {};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace zandrel
