#include <cmath>
#include <cstdio>
#include <ostream>
#include <sstream>

#include "base/json_string.h"
#include "sim/simulator.h"

namespace zandrel::sim {

namespace {

// Names and details come from users and traces: whatever their bytes, valid JSON.
std::string Quote(const std::string& text) { return JsonString(text); }

std::string OneDecimal(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", std::isfinite(value) ? value : 0.0);
  return buffer;
}

std::string SixDecimals(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6f", value);
  return buffer;
}

const char* Bool(bool value) { return value ? "true" : "false"; }

// The fields every session has.
void WriteCommonFields(std::ostringstream& out, const SessionReport& s) {
  out << "\"outcome\":" << Quote(OutcomeName(s.outcome)) << ",\"detail\":" << Quote(s.detail)
      << ",\"bytes_to_host\":" << s.bytes_to_host << ",\"bytes_from_host\":" << s.bytes_from_host
      << ",\"stray_bytes\":" << s.stray_bytes << ",\"host_early_bytes\":" << s.host_early_bytes
      << ",\"seconds\":" << SixDecimals(s.seconds);
  out << ",\"faults_fired\":[";
  for (std::size_t i = 0; i < s.faults_fired.size(); ++i) out << (i ? "," : "") << Quote(s.faults_fired[i]);
  out << "]";
  if (!s.replay) return;
  out << ",\"replay\":{\"host_bytes\":" << s.replay_host_bytes << ",\"matched\":" << s.replay_matched
      << ",\"hung_up\":" << Bool(s.hung_up) << ",\"difference\":";
  if (const auto& d = s.difference) {
    out << "{\"line\":" << d->line << ",\"host_byte\":" << d->host_byte << ",\"expected\":";
    if (d->expected < 0) {
      out << "null";
    } else {
      out << d->expected;
    }
    out << ",\"got\":";
    if (d->got < 0) {
      out << "null";
    } else {
      out << d->got;
    }
    out << ",\"what\":" << Quote(d->what) << "}";
  } else {
    out << "null";
  }
  out << "}";
}

void WriteLoopbackFields(std::ostringstream& out, const SessionReport& s) {
  out << ",\"echoed\":" << s.echoed << ",\"dropped_at\":" << s.dropped_at << ",\"corrupted_at\":" << s.corrupted_at;
}

void WriteRecorderFields(std::ostringstream& out, const SessionReport& s) {
  out << ",\"last_step\":" << Quote(s.last_step) << ",\"completed\":" << Bool(s.completed)
      << ",\"image_match\":" << Bool(s.image_match) << ",\"first_difference\":" << s.first_difference
      << ",\"received_size\":" << s.received.size() << ",\"header_content_size\":";
  if (s.header_content_size) {
    out << *s.header_content_size;
  } else {
    out << "null";
  }
  out << ",\"chunks\":" << s.chunks << ",\"chunk_attempts\":" << s.chunk_attempts << ",\"resends\":" << s.resends
      << ",\"resends_identical\":" << Bool(s.resends_identical) << ",\"blocks\":" << s.blocks << ",\"requests\":[";
  for (std::size_t i = 0; i < s.requests.size(); ++i) {
    const auto& r = s.requests[i];
    out << (i ? "," : "") << "{\"name\":" << Quote(r.name) << ",\"length\":" << r.length
        << ",\"position\":" << r.position << "}";
  }
  out << "],\"protocol_error\":";
  if (s.protocol_error) {
    out << "{\"step\":" << Quote(s.protocol_error->step) << ",\"expected\":" << s.protocol_error->expected
        << ",\"got\":" << s.protocol_error->got << "}";
  } else {
    out << "null";
  }
  out << ",\"reaction_us\":{\"samples\":" << s.reaction.samples << ",\"p50\":" << OneDecimal(s.reaction.p50_us)
      << ",\"p99\":" << OneDecimal(s.reaction.p99_us) << ",\"max\":" << OneDecimal(s.reaction.max_us)
      << ",\"total\":" << OneDecimal(s.reaction.total_us) << "}";
}

void WriteSession(std::ostringstream& out, const SessionReport& s, Mode mode) {
  out << "{";
  WriteCommonFields(out, s);
  if (mode == Mode::Loopback) {
    WriteLoopbackFields(out, s);
  } else {
    WriteRecorderFields(out, s);
  }
  out << "}";
}

}  // namespace

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok:
      return "ok";
    case Outcome::Mismatch:
      return "mismatch";
    case Outcome::HostGone:
      return "host_gone";
    case Outcome::HostTimeout:
      return "host_timeout";
    case Outcome::ProtocolError:
      return "protocol_error";
    case Outcome::Stopped:
      return "stopped";
    case Outcome::NoHost:
      return "no_host";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, Outcome outcome) { return out << OutcomeName(outcome); }

const char* ModeName(Mode mode) { return mode == Mode::Loopback ? "loopback" : "recorder"; }

std::string Report::ToJson() const {
  std::ostringstream out;
  out << "{\"mode\":" << Quote(ModeName(mode)) << ",\"outcome\":" << Quote(OutcomeName(outcome))
      << ",\"slave_path\":" << Quote(slave_path) << ",\"baud\":" << baud
      << ",\"adapter_latency_ms\":" << adapter_latency_ms << ",\"expected_size\":";
  if (expected_size) {
    out << *expected_size;
  } else {
    out << "null";
  }
  out << ",\"probe_opens\":" << probe_opens << ",\"sessions\":[";
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (i) out << ",";
    WriteSession(out, sessions[i], mode);
  }
  out << "]}\n";
  return out.str();
}

}  // namespace zandrel::sim
