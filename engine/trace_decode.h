#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "trace/trace_file.h"

namespace zandrel {

// Where an exchange stopped short: the step, its error location (the one the engine
// reports for that wait), what was due and what came instead.
struct TraceStop {
  std::string step;         // e.g. "block 3 request, length high byte", "chunk 5 of block 2"
  int location = 0;         // the engine's error location of the wait
  std::string expected;     // the bytes that were due
  std::string came;         // the bytes that came in their place (none: silence)
  bool host_side = false;   // the host, not the far end, sent something else than due
  std::string why;          // in words
  std::int64_t micros = 0;  // when the wait began
};

// The host's and the far end's share of a stretch of the exchange: each gap between two
// bytes counts for the side whose byte ended it.
struct Shares {
  std::int64_t host_us = 0;
  std::int64_t far_us = 0;
};

struct DecodedRequest {
  int length = 0;
  int position = 0;
  bool complete = false;  // all its bytes came as due
};

struct DecodedChunk {
  int index = 0;  // within its block, from 0
  int location = 0;
  int size = 0;
  int tries = 0;                       // times sent: 1, or 2 after a refusal
  std::optional<std::uint8_t> answer;  // the answer to the last try; none: not (yet) answered
  std::int64_t sent_us = 0;
};

struct DecodedBlock {
  int number = 0;  // from 1
  int first_location = 0;
  int expected_length = 0;
  int expected_position = 0;
  DecodedRequest request;
  std::vector<DecodedChunk> chunks;
  int planned_chunks = 0;
  bool complete = false;
  std::int64_t start_us = 0;
  Shares shares;
};

// A stage of the cable test: bytes sent and how many came back as due.
struct DecodedStage {
  int first_location = 0;
  int sent = 0;
  int back = 0;
  std::int64_t sent_us = 0;
  Shares shares;
};

// A trace read as the protocol's steps, by following the exchange as the engine makes it.
struct DecodedTrace {
  trace::Trace facts;  // the head
  bool opened = false;
  std::int64_t tx_bytes = 0, rx_bytes = 0;

  // Upload.
  std::optional<std::int64_t> announced_us;  // when the announcement's first byte came
  bool announcement = false, answer = false, lead_request = false, lead = false, header_request = false, header = false;
  std::optional<std::uint32_t> content_size;  // as the header sent states it
  int block_count = 0;
  std::vector<DecodedBlock> blocks;  // only without DecodeSteps::block
  bool completion = false;
  int resends = 0;

  // Cable test.
  std::vector<DecodedStage> stages;

  // Where it stopped short, as the bytes show; none when it went through (or the trace
  // ends before anything was due).
  std::optional<TraceStop> stop;
  bool cut_off = false;  // the trace ends without the run's end line

  // What the run itself recorded at its end.
  std::string end_result;  // finished, fatal, ...; empty when cut off
  int end_location = 0;
  std::optional<int> exit_code;
  std::string error_text;
  std::string lost;  // the port stopped working: the system's text
  std::int64_t last_us = 0;
};

// What a decoding as a stream tells as it goes.
struct DecodeSteps {
  // The opening exchange is over (or went no further): called once, before the first
  // block and in any case before the end, with the steps decoded so far.
  std::function<void(const DecodedTrace&)> opening;
  // Each block once it is done, or where the exchange stopped in it; it is not kept.
  // Without it, every block is kept in DecodedTrace::blocks.
  std::function<void(const DecodedBlock&)> block;
};

// At most this many bytes one side sent are held while the other side's are looked for:
// some blocks' worth, far more than a lock-step exchange ever has on its way. A trace
// with more stops there (the side that did not wait for the other).
inline constexpr std::size_t kBytesAhead = 16 * 1024;

// Follows the trace's bytes through the upload or the cable test, reading its records one
// by one, so that the memory it takes does not grow with the trace. Throws what the
// reader throws (trace::TraceError).
DecodedTrace DecodeTrace(trace::TraceReader& reader, const DecodeSteps& steps);

}  // namespace zandrel
