#include "sim/recorder_session.h"

#include <algorithm>

#include "sim/deadline.h"
#include "sim/line.h"

namespace zandrel::sim {

namespace {

// The recorder's own protocol bytes. The engine has its own; they are not shared, so
// that the simulated recorder can disagree with the engine and the tests see it.
constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kRefuse = 0x02;  // the answer that asks for a chunk once more
constexpr std::uint8_t kAnnounce = 0x40;
constexpr std::uint8_t kAnswer = 0x41;
constexpr std::uint8_t kRequest = 0x42;
constexpr std::uint8_t kDone = 0x43;

// Ends a session early: the outcome and why.
struct SessionEnd {
  Outcome outcome;
  std::string detail;
};

}  // namespace

RecorderSession::RecorderSession(const Config& config, const Bytes& expected, Line& line, int stop_fd, bool faults)
    : config_(config), expected_(expected), line_(line), stop_fd_(stop_fd), faults_(faults) {
  if (faults_) {
    for (const auto& refusal : config_.refusals) refusals_left_[refusal.chunk] += refusal.times;
  }
}

SessionResult RecorderSession::Run() {
  bool host_left = false;
  try {
    Converse();
    report_.outcome = Outcome::Ok;
  } catch (const SessionEnd& end) {
    report_.outcome = end.outcome;
    report_.detail = end.detail;
    // A protocol error ends once the host has left or the leave time-out has passed:
    // either way there is no more waiting for it.
    host_left = end.outcome == Outcome::HostGone || end.outcome == Outcome::ProtocolError;
  }
  CompareWithExpected();
  return {std::move(report_), host_left};
}

// The whole exchange, from the announcement to the completion frame; throws
// SessionEnd when it ends early.
void RecorderSession::Converse() {
  if (faults_ && !config_.announce) {
    report_.faults_fired.push_back("no_announce");
    FallSilent("never announced");
  }
  SendFrame("announce", {kStx, kAnnounce, kEtx});
  ReceiveFrameByte("answer.stx", kStx);
  ReceiveFrameByte("answer.cmd", kAnswer);
  ReceiveFrameByte("answer.etx", kEtx);

  const std::uint32_t content = ReceiveLeadAndHeader();
  const std::uint32_t blocks = BlockCount(content);
  std::uint32_t next_chunk = 0;
  for (std::uint32_t number = 1; number <= blocks; ++number) {
    ReceiveBlock(number, std::min(kBlockSize, content - kBlockSize * (number - 1)), next_chunk);
  }
  SendFrame("done", {kStx, kDone, kEtx});
  report_.completed = true;
}

// Asks for the two leading bytes and the header; returns the content size the
// header states.
std::uint32_t RecorderSession::ReceiveLeadAndHeader() {
  SendRequest("lead", 2, 0);
  const Bytes lead = ReceivePiece("lead", 2);
  SendRequest("header", 18, 2);
  const Bytes header = ReceivePiece("header", 18);
  report_.received = lead;
  report_.received.insert(report_.received.end(), header.begin(), header.end());

  const std::uint32_t content = HeaderContentSize(header.data());
  report_.header_content_size = content;
  return content;
}

// Block `number` (from 1) of `length` content bytes; its chunks are numbered on from
// `next_chunk`.
void RecorderSession::ReceiveBlock(std::uint32_t number, std::uint32_t length, std::uint32_t& next_chunk) {
  const std::string block = "block" + std::to_string(number);
  if (config_.block_delay.count() > 0 && !SleepUntil(stop_fd_, Clock::now() + config_.block_delay)) {
    throw SessionEnd{Outcome::Stopped, "stopped before " + block};
  }
  SendRequest(block, static_cast<std::uint16_t>(length), kImagePrefix + kBlockSize * (number - 1));
  ++report_.blocks;
  ReceiveFrameByte(block + ".data.stx", kStx);
  for (std::uint32_t offset = 0; offset < length; offset += kChunkSize) {
    ReceiveChunk(next_chunk++, std::min(kChunkSize, length - offset));
  }
  ReceiveFrameByte(block + ".data.etx", kEtx);
}

// A chunk of content, answered with ACK, or first with the refusals set for it
// (each asks the host to send the chunk once more).
void RecorderSession::ReceiveChunk(std::uint32_t index, std::uint32_t size) {
  const std::string step = "chunk" + std::to_string(index);
  Bytes data = ReceiveBytes(step, size);
  ++report_.chunk_attempts;
  auto refusal = refusals_left_.find(index);
  while (refusal != refusals_left_.end() && refusal->second > 0) {
    --refusal->second;
    report_.faults_fired.push_back("refuse " + step);
    report_.last_step = step;
    Send(step, kRefuse);
    Bytes again = ReceiveBytes(step, size);
    ++report_.chunk_attempts;
    ++report_.resends;
    if (again != data) report_.resends_identical = false;
    data = std::move(again);
  }
  SendAtStep(step, kAck);
  ++report_.chunks;
  report_.received.insert(report_.received.end(), data.begin(), data.end());
}

void RecorderSession::CompareWithExpected() {
  report_.first_difference = FirstDifference(report_.received, expected_);
  report_.image_match = report_.completed && report_.received == expected_;
  if (report_.completed && !report_.image_match) {
    report_.outcome = Outcome::Mismatch;
    report_.detail =
        "the received image differs from the expected one at offset " + std::to_string(report_.first_difference);
  }
}

// Each byte of our frame goes out alone and waits for the host's ACK.
void RecorderSession::SendFrame(const std::string& name, std::initializer_list<std::uint8_t> bytes) {
  static const char* const kFrameFields[] = {"stx", "cmd", "etx"};
  int field = 0;
  for (std::uint8_t value : bytes) SendAcked(name + "." + kFrameFields[field++], value);
}

void RecorderSession::SendRequest(const std::string& name, std::uint16_t length, std::uint32_t position) {
  report_.requests.push_back({name, length, position});
  const std::string prefix = name + ".req.";
  SendAcked(prefix + "stx", kStx);
  SendAcked(prefix + "cmd", kRequest);
  SendAcked(prefix + "len_hi", static_cast<std::uint8_t>(length >> 8));
  SendAcked(prefix + "len_lo", static_cast<std::uint8_t>(length));
  SendAcked(prefix + "pos_hi", static_cast<std::uint8_t>(position >> 16));
  SendAcked(prefix + "pos_mid", static_cast<std::uint8_t>(position >> 8));
  SendAcked(prefix + "pos_lo", static_cast<std::uint8_t>(position));
  SendAcked(prefix + "etx", kEtx);
}

void RecorderSession::SendAcked(const std::string& step, std::uint8_t value) {
  SendAtStep(step, value);
  const std::uint8_t reply = Receive(step, true);
  if (reply != kAck) ProtocolViolation(step, kAck, reply);
}

// Sends the byte due at `step`, with the faults meant for this step.
void RecorderSession::SendAtStep(const std::string& step, std::uint8_t value) {
  report_.last_step = step;
  if (faults_) value = FireFaults(step, value);
  Send(step, value);
}

// Falls silent when told to at `step`, sends the extra bytes set for it; returns the
// byte to send in place of `value`.
std::uint8_t RecorderSession::FireFaults(const std::string& step, std::uint8_t value) {
  if (step == config_.silent_at) {
    report_.faults_fired.push_back("silent_at " + step);
    FallSilent("fell silent at " + step);
  }
  for (const auto& fault : config_.byte_faults) {
    if (fault.step != step) continue;
    report_.faults_fired.push_back(std::string(fault.insert ? "extra_byte " : "wrong_byte ") + step + "=" +
                                   std::to_string(fault.value));
    if (fault.insert) {
      Send(step, fault.value);
    } else {
      value = fault.value;
    }
  }
  return value;
}

void RecorderSession::Send(const std::string& step, std::uint8_t value) {
  if (!line_.Send(value)) throw SessionEnd{Outcome::HostGone, "could not write at " + step};
}

// One byte of a host frame, then our ACK for it.
void RecorderSession::ReceiveFrameByte(const std::string& step, std::uint8_t expected) {
  const std::uint8_t value = Receive(step, true);
  if (value != expected) ProtocolViolation(step, expected, value);
  SendAtStep(step, kAck);
}

// The leading bytes or the header: a data frame acknowledged as a whole.
Bytes RecorderSession::ReceivePiece(const std::string& name, std::uint32_t count) {
  ReceiveFrameByte(name + ".data.stx", kStx);
  Bytes data = ReceiveBytes(name + ".data", count);
  SendAtStep(name + ".data", kAck);
  ReceiveFrameByte(name + ".data.etx", kEtx);
  return data;
}

Bytes RecorderSession::ReceiveBytes(const std::string& step, std::uint32_t count) {
  Bytes data;
  data.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) data.push_back(Receive(step, i == 0));
  return data;
}

std::uint8_t RecorderSession::Receive(const std::string& step, bool first_of_reply) {
  std::uint8_t value = 0;
  switch (line_.Next(value, Clock::now() + config_.reply_timeout, first_of_reply)) {
    case Line::Got::Byte:
      return value;
    case Line::Got::Timeout:
      throw SessionEnd{Outcome::HostTimeout, "no reply from the host at " + step};
    case Line::Got::HostGone:
      throw SessionEnd{Outcome::HostGone, "the host closed the port at " + step};
    case Line::Got::Stopped:
      throw SessionEnd{Outcome::Stopped, "stopped at " + step};
  }
  return value;
}

// Records the wrong byte, stops talking and ends the session as a protocol error
// once the host has gone (or not come back in time); a stop still ends it as stopped.
void RecorderSession::ProtocolViolation(const std::string& step, int expected, int got) {
  report_.protocol_error = ProtocolError{step, expected, got};
  const std::string what = "at " + step + " expected " + std::to_string(expected) + " got " + std::to_string(got);
  try {
    FallSilent(what);
  } catch (const SessionEnd& end) {
    if (end.outcome == Outcome::Stopped) throw;
  }
  throw SessionEnd{Outcome::ProtocolError, what};
}

// Says nothing more; reads until the host gives up and closes the port.
void RecorderSession::FallSilent(const std::string& why) {
  switch (line_.DiscardUntil(Clock::now() + config_.leave_timeout)) {
    case Line::Got::HostGone:
      throw SessionEnd{Outcome::HostGone, why};
    case Line::Got::Stopped:
      throw SessionEnd{Outcome::Stopped, why};
    case Line::Got::Timeout:
    case Line::Got::Byte:  // not returned: DiscardUntil reads on past bytes
      break;
  }
  throw SessionEnd{Outcome::HostTimeout, why + "; the host stayed"};
}

}  // namespace zandrel::sim
