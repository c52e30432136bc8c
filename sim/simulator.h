#pragma once

// The simulated recorder: plays the boot loader of the recorder (or a loop-back plug
// joining pins 2 and 3) on the master side of a pseudo-terminal, so that the host
// program can be run against it through the slave device as through a serial port.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/posix_unique_fd.h"
#include "sim/image.h"
#include "trace/trace_file.h"

namespace zandrel::sim {

// Send `value` at `step` instead of the right byte (and then carry on as if the right
// one had gone out), or, with `insert`, send it just before the right byte.
struct ByteFault {
  std::string step;
  std::uint8_t value = 0;
  bool insert = false;
};

// Answer 2 instead of ACK to chunk `chunk` (counted over the whole upload from 0)
// on its first `times` tries (1 or 2).
struct ChunkRefusal {
  std::uint32_t chunk = 0;
  int times = 1;
};

struct Config {
  // Loop-back plug instead of the recorder: every byte is echoed.
  bool loopback = false;

  // The image the recorder should end up with: a file, or one made from a content
  // size and seed (see MakeImage). Required in recorder mode.
  std::string image_path;
  std::optional<std::uint32_t> content_size;
  std::uint32_t seed = 1;

  // Also make a symbolic link to the slave device here (replaced if present,
  // removed when the simulator is destroyed).
  std::string link_path;

  // Recorder faults.
  std::vector<ChunkRefusal> refusals;
  std::string silent_at;                          // step name (see StepNames); empty: never
  std::vector<ByteFault> byte_faults;             // wrong, zero or extra bytes at named steps
  bool announce = true;                           // false: open the line but never say a word
  std::chrono::milliseconds announce_delay{100};  // after the host opened the port
  int fault_session = 0;                          // faults apply in this session only; 0: all

  // Timing: 0 runs at pty speed; otherwise each byte takes 10 bit times on the wire
  // in each direction. `block_delay` is a pause before each block request.
  std::uint32_t baud = 0;
  std::chrono::milliseconds block_delay{0};
  // The bytes we send reach the host as through an FTDI USB adapter whose latency timer
  // is this long (Line); 0: at once.
  std::chrono::milliseconds adapter_latency{0};

  // Loop-back faults, counted per session from 1: that byte is not echoed, or is
  // echoed changed (top bit flipped; a result of 0 becomes 0xFF).
  std::uint64_t drop_byte = 0;
  std::uint64_t corrupt_byte = 0;

  // Host sessions to serve, one after another; the host closes the port between.
  int sessions = 1;

  // Play the far end of this recorded run (zandrel-cli --trace) instead: the recorder's
  // side of an upload, the loop-back plug's of a cable test. No image is needed, and no
  // fault applies.
  std::optional<trace::Trace> replay;

  std::chrono::milliseconds open_timeout{60000};     // for the host to open the port
  std::chrono::milliseconds reply_timeout{10000};    // for each reply of the host
  std::chrono::milliseconds leave_timeout{60000};    // for the host to close after a
                                                     // fault, or between sessions
  std::chrono::milliseconds final_close_wait{2000};  // after the last session
};

// How a session ended, and how the whole run ended.
enum class Outcome {
  Ok,             // the session went through (loop-back: the host closed the port)
  Mismatch,       // the upload completed, but the image received differs
  HostGone,       // the host closed the port before the end
  HostTimeout,    // the host neither answered nor closed the port in time
  ProtocolError,  // the host sent a byte other than the one due
  Stopped,        // Stop() was called
  NoHost,         // the run only: no host opened the port in time
};

// The name the JSON report gives an outcome: ok, mismatch, host_gone, host_timeout,
// protocol_error, stopped, no_host.
const char* OutcomeName(Outcome outcome);

std::ostream& operator<<(std::ostream& out, Outcome outcome);

enum class Mode { Recorder, Loopback };

// The report's name of a mode: recorder or loopback.
const char* ModeName(Mode mode);

struct RequestRecord {
  std::string name;  // lead, header, block1, block2, ...
  std::uint16_t length = 0;
  std::uint32_t position = 0;
};

struct ProtocolError {
  std::string step;
  int expected = 0;
  int got = 0;
};

struct ReactionStats {
  std::size_t samples = 0;
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
  double total_us = 0;  // all reactions added up: the time the line stood idle waiting for the host
};

// Where a replayed host first did something else than the recorded one.
struct ReplayDifference {
  int line = 0;                 // the trace's line that shows what was due
  std::uint64_t host_byte = 0;  // the host's bytes before it, from 0
  int expected = -1;            // the byte due; -1 when nothing more was due
  int got = -1;                 // the byte that came; -1 when none came
  std::string what;
};

struct SessionReport {
  Outcome outcome = Outcome::Ok;  // never NoHost
  std::string detail;
  std::string last_step;  // the last step the recorder reached
  std::uint64_t bytes_to_host = 0;
  std::uint64_t bytes_from_host = 0;
  std::uint64_t stray_bytes = 0;       // from the host before the announcement
  std::uint64_t host_early_bytes = 0;  // host bytes that did not wait for our byte
  bool completed = false;              // the completion frame was acknowledged
  // Recorder mode.
  std::uint32_t chunks = 0;          // chunks acknowledged
  std::uint32_t chunk_attempts = 0;  // chunks received, resends included
  std::uint32_t resends = 0;         // chunks the host sent once more after a 2
  bool resends_identical = true;     // every resend repeated the refused bytes
  std::uint32_t blocks = 0;          // block requests sent
  std::vector<RequestRecord> requests;
  std::optional<std::uint32_t> header_content_size;
  bool image_match = false;
  std::int64_t first_difference = -1;  // offset of the first differing byte
  std::vector<std::string> faults_fired;
  std::optional<ProtocolError> protocol_error;
  ReactionStats reaction;
  double seconds = 0;  // from the first byte of the announcement to the end
  Bytes received;      // leading bytes + header + content as received (not in JSON)
  // Replay.
  bool replay = false;
  std::uint64_t replay_host_bytes = 0;  // host bytes the trace holds
  std::uint64_t replay_matched = 0;     // host bytes that came as recorded
  std::optional<ReplayDifference> difference;
  bool hung_up = false;  // the port was taken away where the trace shows it stopped working
  // Loop-back mode.
  std::uint64_t echoed = 0;
  std::int64_t dropped_at = -1;
  std::int64_t corrupted_at = -1;
};

struct Report {
  Mode mode = Mode::Recorder;
  // Ok when every session was ok; else the first other outcome, or NoHost when the
  // host did not come. Stopped until a run says otherwise.
  Outcome outcome = Outcome::Stopped;
  std::string slave_path;
  std::uint32_t baud = 0;
  std::uint32_t adapter_latency_ms = 0;
  std::optional<std::uint64_t> expected_size;
  std::uint32_t probe_opens = 0;  // opens closed again before a session began
  std::vector<SessionReport> sessions;

  bool Ok() const { return outcome == Outcome::Ok; }
  std::string ToJson() const;
};

class Line;
class Presence;
struct SessionResult;

class Simulator {
 public:
  // Checks the configuration and prepares the expected image; throws
  // std::invalid_argument or std::runtime_error.
  explicit Simulator(Config config);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Creates the pty pair (and the link) and returns the slave's path. The slave is
  // left closed: the host opens it.
  const std::string& Start();
  const std::string& SlavePath() const { return slave_path_; }
  const Bytes& ExpectedImage() const { return expected_; }

  // Serves the sessions in the calling thread (Start() first).
  Report Run();
  // Or on a thread of its own, collected by Join().
  void RunInBackground();
  Report Join();

  // Ends the run soon, from any thread; async-signal-safe.
  void Stop();

 private:
  // How the wait for a host to open the port ended; with Opened, what it sent
  // before the announcement.
  struct Arrival {
    enum Kind { Opened, NoHost, Stopped } kind = NoHost;
    std::uint64_t stray_bytes = 0;
  };

  void CheckRecorderImage() const;
  void MakeLink() const;
  Report NewReport() const;
  Arrival AwaitHost(Line& line);
  Arrival::Kind AwaitOpen(std::chrono::steady_clock::time_point deadline);
  std::optional<SessionResult> Serve(Line& line, int session_number, std::uint64_t stray_bytes);
  bool LetHostLeave(Line& line, const SessionResult& session, bool last_session);
  Outcome RunOutcome(const Report& report, bool no_host) const;

  Config config_;
  Bytes expected_;
  std::string slave_path_;
  UniqueFd master_;
  UniqueFd stop_reader_;  // readable once Stop() was called
  UniqueFd stop_writer_;
  std::unique_ptr<Presence> presence_;
  std::thread thread_;
  Report background_report_;
};

}  // namespace zandrel::sim
