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

// steady_clock (CLOCK_MONOTONIC), fine to the nanosecond.
Clock& SystemClock();

}  // namespace zandrel
