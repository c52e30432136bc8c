#pragma once

// Pumping the main thread's hand-overs in a test, on every platform: while a worker hands
// its calls over, this thread runs them.

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/handover.h"

namespace zandrel::testing {

// Runs the main thread's hand-overs until done() holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  auto& queue = HandOverQueue::Main();
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    queue.WaitUntil(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    queue.Drain();
  }
  return true;
}

// Runs hand-overs for a while, whatever comes.
inline void PumpFor(std::chrono::milliseconds span) {
  PumpUntil([] { return false; }, span);
}

}  // namespace zandrel::testing
