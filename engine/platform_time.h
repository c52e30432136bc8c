#pragma once

namespace zandrel {

// The 1 ms system timer resolution that an upload asks for while it runs. Linux timers
// are already fine-grained, so these only keep count, which lets tests check that every
// begin has its end.
void TimeBeginPeriod(unsigned milliseconds);
void TimeEndPeriod(unsigned milliseconds);
int TimerPeriodDepth();

// Holds the 1 ms timer resolution from its construction until Release() or its end, so
// that every way out of an upload gives it back exactly once.
class TimerPeriodGuard {
 public:
  TimerPeriodGuard() { TimeBeginPeriod(1); }
  ~TimerPeriodGuard() { Release(); }
  TimerPeriodGuard(const TimerPeriodGuard&) = delete;
  TimerPeriodGuard& operator=(const TimerPeriodGuard&) = delete;

  void Release() {
    if (!held_) return;
    held_ = false;
    TimeEndPeriod(1);
  }

 private:
  bool held_ = true;
};

// Raises the process to the highest scheduling priority it may take without privileges
// (the lowest nice value RLIMIT_NICE allows). A refusal is ignored. Real-time scheduling
// is never used: the byte link's pauses spin briefly, and a spinning real-time thread
// could starve the serial worker and the rest of the system.
void RaiseProcessPriority();

// The lowest nice value a process may set for itself under the given RLIMIT_NICE value.
int LowestNiceAllowed(unsigned long nice_limit);

}  // namespace zandrel
