#pragma once

#include <cstdint>
#include <optional>

#include "sim/line.h"
#include "sim/session.h"

namespace zandrel::sim {

// The loop-back plug joining pins 2 and 3: echoes every byte the host sends until the
// host closes the port, but for the byte it was told to drop or to spoil.
class LoopbackSession {
 public:
  // `faults`: whether the configured loop-back faults apply in this session.
  LoopbackSession(const Config& config, Line& line, bool faults);

  // Nothing when the host closed the port without sending a byte: that was a look at
  // the port, not a cable test.
  std::optional<SessionResult> Run();

 private:
  std::optional<std::uint8_t> Echo(std::uint8_t value);
  void End(Line::Got got);

  const Config& config_;
  Line& line_;
  bool faults_;
  std::uint64_t received_ = 0;  // host bytes so far, the numbering of the faults
  SessionResult result_;
};

}  // namespace zandrel::sim
