#pragma once

#include <chrono>

namespace zandrel {

// The monotonic clock the byte link measures pauses and time-outs on; tests inject one.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
};

// steady_clock: CLOCK_MONOTONIC on Linux, QueryPerformanceCounter with mingw-w64's
// library on Windows; both finer than a microsecond, which the byte link's pauses need.
Clock& SystemClock();

}  // namespace zandrel
