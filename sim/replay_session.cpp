#include "sim/replay_session.h"

#include <algorithm>

#include "sim/deadline.h"

namespace zandrel::sim {

namespace {

constexpr std::uint8_t kFirstCableTestByte = 0x06;

// Ends the session: the outcome and why.
struct SessionEnd {
  Outcome outcome;
  std::string detail;
};

std::string Hex(int value) {
  static const char kDigits[] = "0123456789abcdef";
  if (value < 0) return "nothing";
  return std::string{kDigits[value >> 4], kDigits[value & 15]};
}

}  // namespace

ReplaySession::ReplaySession(const Config& config, const trace::Trace& recorded, Line& line, int stop_fd)
    : config_(config), recorded_(recorded), line_(line), stop_fd_(stop_fd) {
  for (const trace::Record& record : recorded_.records) {
    // What the host did after its run ended is not part of the exchange.
    if (record.kind == trace::Kind::Error || record.kind == trace::Kind::End) break;
    if (record.kind == trace::Kind::Lost) {
      hang_up_ = true;
      break;
    }
    if (record.kind == trace::Kind::Sent || record.kind == trace::Kind::Received) {
      const Step step = record.kind == trace::Kind::Sent ? Step::Sent : Step::Received;
      events_.push_back({step, record.bytes, record.micros, record.line});
      if (step == Step::Sent) result_.report.replay_host_bytes += record.bytes.size();
    }
  }
  result_.report.replay = true;
}

SessionResult ReplaySession::Run() {
  SessionReport& report = result_.report;
  try {
    if (recorded_.run == "cable-test") {
      PlayLoopback();
    } else {
      PlayRecorder();
    }
    if (hang_up_) {
      report.hung_up = result_.hang_up = true;
      report.outcome = Outcome::Ok;
      report.detail = "took the port away where the trace shows it stopped working";
    } else {
      AwaitClose();
    }
  } catch (const SessionEnd& end) {
    report.outcome = end.outcome;
    report.detail = end.detail;
    result_.host_left = end.outcome == Outcome::HostGone || end.outcome == Outcome::ProtocolError;
  }
  return std::move(result_);
}

// Our bytes after the same pause as in the trace, counted from the last thing that
// happened (our previous send, or the host's last byte); the host's bytes in order.
// Times are at most trace::kLatestMicros, so the sums stay inside the clock's range.
void ReplaySession::PlayRecorder() {
  Clock::time_point live = Clock::now();  // the host has just opened the port
  std::int64_t recorded = 0;              // the trace's open
  for (const Event& event : events_) {
    if (event.step == Step::Received) {
      const auto due = live + std::chrono::microseconds(std::max<std::int64_t>(0, event.micros - recorded));
      // The pause ends early when the host closes the port: a run that gave up never
      // hears what the trace holds after the pause, however long it is.
      const Line::Got held = line_.HoldUntil(due);
      if (held != Line::Got::Timeout) End(held, "before trace line " + std::to_string(event.line));
      for (const char c : event.bytes) {
        if (!line_.Send(static_cast<std::uint8_t>(c)))
          throw SessionEnd{Outcome::HostGone, "could not write at trace line " + std::to_string(event.line)};
      }
    } else {
      for (const char c : event.bytes) ExpectHost(static_cast<std::uint8_t>(c), event.line);
    }
    live = Clock::now();
    recorded = event.micros;
  }
}

// The plug's side: what the trace shows it did to each of the host's bytes, the n-th
// treated as the recorded n-th was: echoed, echoed changed (by the same bits), or lost.
void ReplaySession::PlayLoopback() {
  std::string sent, back;
  int last_line = 0;
  for (const Event& event : events_) {
    (event.step == Step::Sent ? sent : back) += event.bytes;
    last_line = event.line;
  }
  struct Treatment {
    bool dropped;
    std::uint8_t flip;
  };
  std::vector<Treatment> plan;
  std::size_t j = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (j < back.size() && back[j] == sent[i]) {
      plan.push_back({false, 0});
      ++j;
    } else if (j < back.size() && i + 1 < sent.size() && back[j] == sent[i + 1] && sent[i] != sent[i + 1]) {
      plan.push_back({true, 0});
    } else if (j < back.size()) {
      plan.push_back({false, static_cast<std::uint8_t>(back[j] ^ sent[i])});
      ++j;
    } else {
      plan.push_back({true, 0});
    }
  }
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const std::uint8_t value = ExpectHost(i == 0 ? kFirstCableTestByte : -1, last_line);
    if (plan[i].dropped) continue;
    if (!line_.Send(value ^ plan[i].flip)) throw SessionEnd{Outcome::HostGone, "could not write"};
    ++result_.report.echoed;
  }
}

std::uint8_t ReplaySession::ExpectHost(int due, int trace_line) {
  std::uint8_t value = 0;
  const Line::Got got = line_.Next(value, Clock::now() + config_.reply_timeout, true);
  if (got == Line::Got::HostGone) {
    result_.host_left = true;
    Differ(trace_line, due, -1, "the host closed the port before it sent what the trace holds");
  }
  if (got == Line::Got::Timeout) Differ(trace_line, due, -1, "the host sent nothing where the trace holds a byte");
  if (got != Line::Got::Byte) End(got, "at trace line " + std::to_string(trace_line));
  if (due >= 0 && value != due) Differ(trace_line, due, value, "the host sent another byte");
  ++host_bytes_;
  ++result_.report.replay_matched;
  return value;
}

// After the trace's last byte the host has nothing more to send: it closes the port.
void ReplaySession::AwaitClose() {
  std::uint8_t value = 0;
  const int last_line = events_.empty() ? 0 : events_.back().line;
  const Line::Got got = line_.Next(value, Clock::now() + config_.leave_timeout, false);
  if (got == Line::Got::Byte) Differ(last_line, -1, value, "the host sent more than the trace holds");
  if (got == Line::Got::HostGone) {
    result_.host_left = true;
    result_.report.outcome = Outcome::Ok;
    return;
  }
  End(got, "after the trace's end");
}

void ReplaySession::Differ(int trace_line, int expected, int got, const std::string& what) {
  ReplayDifference difference{trace_line, host_bytes_, expected, got, what};
  const std::string detail = what + ": host byte " + std::to_string(host_bytes_) + " (trace line " +
                             std::to_string(trace_line) + "), expected " + Hex(expected) + ", got " + Hex(got);
  result_.report.difference = difference;
  if (got < 0 && result_.host_left) throw SessionEnd{Outcome::HostGone, detail};
  if (got < 0) throw SessionEnd{Outcome::HostTimeout, detail};
  // Say nothing more and let the host give up.
  const Line::Got left = line_.DiscardUntil(Clock::now() + config_.leave_timeout);
  if (left == Line::Got::Stopped) throw SessionEnd{Outcome::Stopped, detail};
  result_.host_left = left == Line::Got::HostGone;
  throw SessionEnd{Outcome::ProtocolError, detail};
}

void ReplaySession::End(Line::Got got, const std::string& where) {
  switch (got) {
    case Line::Got::Stopped:
      throw SessionEnd{Outcome::Stopped, "stopped " + where};
    case Line::Got::HostGone:
      throw SessionEnd{Outcome::HostGone, "the host closed the port " + where};
    case Line::Got::Timeout:
    case Line::Got::Byte:
      break;
  }
  throw SessionEnd{Outcome::HostTimeout, "the host neither sent nor closed " + where};
}

}  // namespace zandrel::sim
