#include "engine/platform_time.h"

#include <sys/resource.h>

#include <algorithm>

namespace zandrel {
namespace {
int g_timer_period_depth = 0;
}

void TimeBeginPeriod(unsigned) { ++g_timer_period_depth; }

void TimeEndPeriod(unsigned) {
  // A fatal error gives the resolution back even when no upload asked for it.
  if (g_timer_period_depth > 0) --g_timer_period_depth;
}

int TimerPeriodDepth() { return g_timer_period_depth; }

void RaiseProcessPriority() {
  int lowest_nice = 0;
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    lowest_nice = 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
  }
  // Privileged processes may go all the way; try that first, then what the limit allows.
  if (setpriority(PRIO_PROCESS, 0, -20) != 0) {
    setpriority(PRIO_PROCESS, 0, std::max(lowest_nice, -20));
  }
}

}  // namespace zandrel
