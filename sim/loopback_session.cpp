#include "sim/loopback_session.h"

#include <string>

namespace zandrel::sim {

LoopbackSession::LoopbackSession(const Config& config, Line& line, bool faults)
    : config_(config), line_(line), faults_(faults) {}

std::optional<SessionResult> LoopbackSession::Run() {
  for (;;) {
    std::uint8_t value = 0;
    const Line::Got got = line_.Next(value, Clock::now() + config_.leave_timeout, false);
    if (got != Line::Got::Byte) {
      End(got);
      break;
    }
    const std::optional<std::uint8_t> echo = Echo(value);
    if (echo && line_.Send(*echo)) ++result_.report.echoed;
  }
  if (received_ == 0 && result_.host_left) return std::nullopt;
  return std::move(result_);
}

// What goes back for the host's next byte: the byte itself, the byte spoiled (top
// bit flipped; a 0 that would leave becomes 0xFF), or nothing for a dropped one.
std::optional<std::uint8_t> LoopbackSession::Echo(std::uint8_t value) {
  SessionReport& report = result_.report;
  const std::uint64_t number = ++received_;
  if (faults_ && number == config_.drop_byte) {
    report.dropped_at = static_cast<std::int64_t>(number);
    report.faults_fired.push_back("drop_byte " + std::to_string(number));
    return std::nullopt;
  }
  if (faults_ && number == config_.corrupt_byte) {
    report.corrupted_at = static_cast<std::int64_t>(number);
    report.faults_fired.push_back("corrupt_byte " + std::to_string(number));
    value ^= 0x80;
    if (value == 0) value = 0xFF;
  }
  return value;
}

// The session's outcome from what ended it. A cable test ends well when the host
// closes the port.
void LoopbackSession::End(Line::Got got) {
  SessionReport& report = result_.report;
  switch (got) {
    case Line::Got::HostGone:
      report.outcome = Outcome::Ok;
      result_.host_left = true;
      break;
    case Line::Got::Stopped:
      report.outcome = Outcome::Stopped;
      break;
    case Line::Got::Timeout:
      report.outcome = Outcome::HostTimeout;
      report.detail = "the host neither sent nor closed";
      break;
    case Line::Got::Byte:
      break;
  }
}

}  // namespace zandrel::sim
