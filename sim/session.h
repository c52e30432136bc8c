#pragma once

#include "sim/simulator.h"

namespace zandrel::sim {

// One session's report, and what the run needs to know to carry on after it.
struct SessionResult {
  SessionReport report;
  bool host_left = false;  // the host has closed the port already: no wait for it
};

}  // namespace zandrel::sim
