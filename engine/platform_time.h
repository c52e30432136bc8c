#pragma once

namespace zandrel {

// The 1 ms system timer resolution that an upload asks for while it runs. Linux timers
// are already fine-grained, so there these only keep count; Windows is asked for it
// (timeBeginPeriod). Both keep the count, which lets tests check that every begin has
// its end.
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

// Raises the process to the highest scheduling priority it may take. A refusal is
// ignored. On POSIX: the lowest nice value RLIMIT_NICE allows; real-time scheduling is
// never used there, because the byte link's pauses spin briefly and a spinning real-time
// thread could starve the serial worker and the rest of the system. On Windows: the
// real-time priority class, which the system turns into the high class for a user
// without the privilege.
void RaiseProcessPriority();

}  // namespace zandrel
