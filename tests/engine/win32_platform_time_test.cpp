#include <gtest/gtest.h>
#include <windows.h>

#include "engine/platform_time.h"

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

}  // namespace
}  // namespace zandrel::testing
