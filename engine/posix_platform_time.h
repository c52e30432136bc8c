#pragma once

namespace zandrel {

// The lowest nice value a process may set for itself under the given RLIMIT_NICE value
// (POSIX; how RaiseProcessPriority chooses how far to go).
int LowestNiceAllowed(unsigned long nice_limit);

}  // namespace zandrel
