#include <windows.h>
#include <timeapi.h>

#include "engine/platform_time.h"

namespace zandrel {
namespace {
// Kept as on POSIX, so that tests can check that every begin has its end.
int g_timer_period_depth = 0;
}  // namespace

// The system timer runs at 15.6 ms unless a program asks for finer: the byte link's
// pauses and time-outs need 1 ms.
void TimeBeginPeriod(unsigned milliseconds) {
  timeBeginPeriod(milliseconds);
  ++g_timer_period_depth;
}

void TimeEndPeriod(unsigned milliseconds) {
  // A fatal error gives the resolution back even when no upload asked for it; the system
  // must only see ends that match its begins.
  if (g_timer_period_depth == 0) return;
  --g_timer_period_depth;
  timeEndPeriod(milliseconds);
}

int TimerPeriodDepth() { return g_timer_period_depth; }

void RaiseProcessPriority() {
  // Asks for the real-time class; a user without the "increase scheduling priority"
  // privilege is given the high class instead, which is what we get in practice. Either
  // way the byte link's brief spins cannot starve the serial worker, which waits in the
  // kernel rather than spinning. A refusal is ignored.
  SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS);
}

}  // namespace zandrel
