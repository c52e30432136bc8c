#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "engine/platform_time.h"
#include "engine/win32_platform_time.h"

namespace zandrel::testing {
namespace {

TEST(ProcessPriority, RaisesTheClassToHighAtLeast) {
  const HANDLE self = GetCurrentProcess();
  ASSERT_TRUE(SetPriorityClass(self, NORMAL_PRIORITY_CLASS));
  RaiseProcessPriority();
  const DWORD raised = GetPriorityClass(self);
  // Real-time with the privilege, high without it.
  EXPECT_TRUE(raised == REALTIME_PRIORITY_CLASS || raised == HIGH_PRIORITY_CLASS) << raised;
  SetPriorityClass(self, NORMAL_PRIORITY_CLASS);
}

// What the process last asked of its power throttling, as the system was told it.
std::vector<PROCESS_POWER_THROTTLING_STATE> g_told;

BOOL WINAPI RecordSetProcessInformation(HANDLE, PROCESS_INFORMATION_CLASS what, LPVOID data, DWORD size) {
  if (what == ProcessPowerThrottling && size == sizeof(PROCESS_POWER_THROTTLING_STATE))
    g_told.push_back(*static_cast<PROCESS_POWER_THROTTLING_STATE*>(data));
  return TRUE;
}

// While the 1 ms period is held, the system may not ignore it (a minimised window on
// Windows 11 would otherwise get 15.6 ms pauses); afterwards the choice is the system's
// again. Nested holds tell it once; a system without the call is left alone.
TEST(TimerPeriod, HeldPeriodOptsOutOfTimerResolutionThrottling) {
  ASSERT_EQ(TimerPeriodDepth(), 0);
  const SetProcessInformationCall system = ReplaceSetProcessInformation(RecordSetProcessInformation);
  g_told.clear();
  {
    TimerPeriodGuard period;
    TimerPeriodGuard nested;
    ASSERT_EQ(g_told.size(), 1u);
    EXPECT_EQ(g_told[0].Version, static_cast<ULONG>(PROCESS_POWER_THROTTLING_CURRENT_VERSION));
    EXPECT_EQ(g_told[0].ControlMask, static_cast<ULONG>(PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION));
    EXPECT_EQ(g_told[0].StateMask, 0u);
  }
  ASSERT_EQ(g_told.size(), 2u);
  EXPECT_EQ(g_told[1].ControlMask, 0u);
  EXPECT_EQ(g_told[1].StateMask, 0u);

  ReplaceSetProcessInformation(nullptr);
  { TimerPeriodGuard period; }
  EXPECT_EQ(g_told.size(), 2u);
  EXPECT_EQ(TimerPeriodDepth(), 0);
  ReplaceSetProcessInformation(system);
}

}  // namespace
}  // namespace zandrel::testing
