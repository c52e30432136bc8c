#include "engine/posix_platform_time.h"
#include "engine/platform_time.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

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

int LowestNiceAllowed(unsigned long nice_limit) {
  // RLIMIT_NICE holds 20 - nice: 0 (the usual default) allows no raise at all, 40 allows
  // -20.
  if (nice_limit == RLIM_INFINITY) return -20;
  return 20 - static_cast<int>(std::min<unsigned long>(nice_limit, 40));
}

void RaiseProcessPriority() {
  // Privileged processes may go all the way.
  if (setpriority(PRIO_PROCESS, 0, -20) == 0) return;

  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) != 0) return;
  const int lowest = LowestNiceAllowed(limit.rlim_cur);
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return;
  // Only ever raise: a limit that allows less than we have must not lower us.
  if (lowest < current) setpriority(PRIO_PROCESS, 0, lowest);
}

}  // namespace zandrel
