#include <windows.h>
// After windows.h:
#include <timeapi.h>

#include "engine/platform_time.h"
#include "engine/win32_platform_time.h"

namespace zandrel {
namespace {
// Kept as on POSIX, so that tests can check that every begin has its end.
int g_timer_period_depth = 0;

// Windows 11 may ignore the timer resolution a process asked for while its windows are
// minimised or hidden, and each 1.5 ms pause of the Slow speed then lasts up to 15.6 ms.
// While the 1 ms period is held the process opts out of that throttling; at the end the
// choice goes back to the system. Looked up rather than linked: older systems have no
// SetProcessInformation, and there is nothing to opt out of.
SetProcessInformationCall SystemSetProcessInformation() {
  return reinterpret_cast<SetProcessInformationCall>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetProcessInformation")));
}

SetProcessInformationCall g_set_information = SystemSetProcessInformation();

void HonourTimerResolution(bool honour) {
  const SetProcessInformationCall set = g_set_information;
  if (set == nullptr) return;
  PROCESS_POWER_THROTTLING_STATE state{};
  state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  // The bit in ControlMask with StateMask clear: never ignore this process's request.
  state.ControlMask = honour ? PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION : 0;
  state.StateMask = 0;
  set(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state);
}
}  // namespace

// The system timer runs at 15.6 ms unless a program asks for finer: the byte link's
// pauses and time-outs need 1 ms.
void TimeBeginPeriod(unsigned milliseconds) {
  timeBeginPeriod(milliseconds);
  if (g_timer_period_depth++ == 0) HonourTimerResolution(true);
}

void TimeEndPeriod(unsigned milliseconds) {
  // A fatal error gives the resolution back even when no upload asked for it; the system
  // must only see ends that match its begins.
  if (g_timer_period_depth == 0) return;
  if (--g_timer_period_depth == 0) HonourTimerResolution(false);
  timeEndPeriod(milliseconds);
}

int TimerPeriodDepth() { return g_timer_period_depth; }

SetProcessInformationCall ReplaceSetProcessInformation(SetProcessInformationCall call) {
  const SetProcessInformationCall before = g_set_information;
  g_set_information = call;
  return before;
}

void RaiseProcessPriority() {
  // Asks for the real-time class; a user without the "increase scheduling priority"
  // privilege is given the high class instead, which is what we get in practice. Either
  // way the byte link's brief spins cannot starve the serial worker, which waits in the
  // kernel rather than spinning. A refusal is ignored.
  SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS);
}

}  // namespace zandrel
