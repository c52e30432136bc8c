// The worker's priority on Windows: the thread priorities of its process's class.

#include <windows.h>

#include "serial/worker_priority.h"

namespace zandrel {

void RaiseWorkerPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL); }

void LowerWorkerPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST); }

}  // namespace zandrel
