#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/line.h"
#include "sim/session.h"
#include "trace/trace_file.h"

namespace zandrel::sim {

// The far end of a recorded run, played again against a live host: the recorder's side
// of an upload (its bytes sent with the recorded spacing, the host's expected in the
// recorded order) or the loop-back plug's side of a cable test (each host byte echoed,
// dropped or changed as the trace shows the plug did; the test's bytes are random, so
// only their number and the first byte are held against the trace). Where the live host
// first does something else, the session says so and falls silent.
class ReplaySession {
 public:
  ReplaySession(const Config& config, const trace::Trace& recorded, Line& line, int stop_fd);

  SessionResult Run();

 private:
  enum class Step { Received, Sent };  // as the host saw it: rx is ours to send
  struct Event {
    Step step;
    std::string bytes;
    std::int64_t micros;
    int line;
  };

  void PlayRecorder();
  void PlayLoopback();
  // The host's next byte; a difference when it is not `due` (a value < 0: any byte).
  std::uint8_t ExpectHost(int due, int trace_line);
  void AwaitClose();
  [[noreturn]] void Differ(int trace_line, int expected, int got, const std::string& what);
  [[noreturn]] void End(Line::Got got, const std::string& where);

  const Config& config_;
  const trace::Trace& recorded_;
  Line& line_;
  int stop_fd_;
  std::vector<Event> events_;
  bool hang_up_ = false;  // the trace shows the port stopped working
  std::uint64_t host_bytes_ = 0;
  SessionResult result_;
};

}  // namespace zandrel::sim
