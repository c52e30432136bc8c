// The worker's priority on Linux: its thread's nice value, which is its own.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "serial/worker_priority.h"

namespace zandrel {

namespace {

void AdjustNice(int delta) {
  const pid_t tid = gettid();
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, tid);
  if (errno == 0) setpriority(PRIO_PROCESS, tid, nice + delta);
}

}  // namespace

void RaiseWorkerPriority() { AdjustNice(-1); }

// From one above normal to one below.
void LowerWorkerPriority() { AdjustNice(+2); }

}  // namespace zandrel
