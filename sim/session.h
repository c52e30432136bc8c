#pragma once

#include "sim/simulator.h"

namespace zandrel::sim {

// One session's report, and what the run needs to know to carry on after it.
struct SessionResult {
  SessionReport report;
  bool host_left = false;  // the host has closed the port already: no wait for it
  bool hang_up = false;    // the far end is to be taken away: the pty's master closed
};

}  // namespace zandrel::sim
