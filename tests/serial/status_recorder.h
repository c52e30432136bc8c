#pragma once

#include <string>
#include <vector>

#include "serial/com_port.h"

namespace zandrel::testing {

// Binds every status event of `port` to a recorder: "CTS+", "DSR-", ..., "ERR", in call
// order.
inline void RecordStatusEvents(TComPort& port, std::vector<std::string>& calls) {
  auto record = [&calls](const char* name) {
    return [&calls, name](bool status) { calls.push_back(std::string(name) + (status ? "+" : "-")); };
  };
  port.OnCTSChanged = record("CTS");
  port.OnDSRChanged = record("DSR");
  port.OnRLSDChanged = record("RLSD");
  port.OnRingChanged = record("RING");
  port.OnError = [&calls, &port](TComPort* sender) { calls.push_back(sender == &port ? "ERR" : "ERR?"); };
}

}  // namespace zandrel::testing
