#include "engine/trace_decode.h"

#include <algorithm>

#include "engine/image_plan.h"
#include "engine/protocol.h"

namespace zandrel {
namespace {

using namespace protocol;
using trace::Kind;

// The engine's receive time-out.
constexpr std::int64_t kReceiveTimeoutUs = protocol::kReceiveTimeout.count();

struct TimedByte {
  std::uint8_t value;
  std::int64_t us;
};

// Thrown once the trace's stop has been set: the exchange goes no further.
struct Stopped {};

std::string Byte(std::uint8_t value) { return trace::HexBytes(std::string(1, static_cast<char>(value))); }

const char* const kRequestFields[] = {"STX",           "command (42)",    "length high byte", "length low byte",
                                      "position high", "position middle", "position low",     "ETX"};

// Follows the bytes of a trace through the exchange as the engine makes it: each wait
// takes received bytes as the engine's wait does (a 0 passed over, a wrong byte logged
// and passed over, a silence of a receive time-out counted against the wait's budget),
// and each send must be the host's next bytes.
class Follower {
 public:
  Follower(const trace::Trace& facts, DecodedTrace& out) : out_(out) {
    limit_ = 0;
    for (const trace::Record& record : facts.records) {
      limit_ = std::max(limit_, record.micros);
      if (record.kind == Kind::Sent || record.kind == Kind::Received) {
        auto& bytes = record.kind == Kind::Sent ? tx_ : rx_;
        for (const char c : record.bytes) bytes.push_back({static_cast<std::uint8_t>(c), record.micros});
      }
    }
    // The run saw nothing after its error report (or its end).
    for (const trace::Record& record : facts.records) {
      if (record.kind == Kind::Error || record.kind == Kind::End) {
        limit_ = record.micros;
        break;
      }
    }
  }

  void Upload();
  void CableTest();

 private:
  [[noreturn]] void Stop(const std::string& step, int location, const std::string& expected, const std::string& came,
                         bool host_side, const std::string& why, std::int64_t micros) {
    out_.stop = TraceStop{step, location, expected, came, host_side, why, micros};
    throw Stopped{};
  }

  // Why the wait that began at `mark` stopped, when the trace holds nothing more for it.
  std::string EndOfTrace() const {
    if (!out_.lost.empty()) return "the port stopped working (" + out_.lost + ")";
    if (out_.cut_off) return "the trace ends here: the run was cut off";
    return "nothing came before the run ended";
  }

  void Count(std::int64_t us, bool host) {
    if (shares_) (host ? shares_->host_us : shares_->far_us) += std::max<std::int64_t>(0, us - last_event_);
    last_event_ = std::max(last_event_, us);
    now_ = std::max(now_, us);
  }

  // The host's next bytes must be these.
  void Send(const std::string& bytes, const std::string& step, int location) {
    for (const char c : bytes) {
      const auto due = static_cast<std::uint8_t>(c);
      if (ti_ >= tx_.size()) Stop(step, location, Byte(due), "", true, "the host sent nothing more", now_);
      const TimedByte sent = tx_[ti_];
      if (sent.value != due)
        Stop(step, location, Byte(due), Byte(sent.value), true, "the host sent another byte", sent.us);
      ++ti_;
      Count(sent.us, true);
    }
  }
  void Send(std::uint8_t value, const std::string& step, int location) {
    Send(std::string(1, static_cast<char>(value)), step, location);
  }

  // The host's next `count` bytes, whatever they are (data).
  std::string SendData(int count, const std::string& step, int location) {
    std::string data;
    for (int i = 0; i < count; ++i) {
      if (ti_ >= tx_.size())
        Stop(step, location, std::to_string(count) + " bytes of data", std::to_string(i) + " bytes", true,
             "the host sent nothing more", now_);
      data.push_back(static_cast<char>(tx_[ti_].value));
      Count(tx_[ti_++].us, true);
    }
    return data;
  }

  // The engine's wait for `value`: the byte that ended it (value; a wrong byte when
  // tolerant; 0 after the budget's silences when tolerant). A strict wait that does not
  // get its byte stops the exchange here.
  std::uint8_t Expect(std::uint8_t value, const std::string& step, int location, bool connection = false,
                      bool tolerant = false) {
    const std::int64_t begun = now_;
    std::int64_t mark = now_;
    int budget = RetryBudget(connection);
    std::string came;
    for (;;) {
      const bool have = ri_ < rx_.size() && rx_[ri_].us <= limit_;
      if (have && rx_[ri_].us <= mark + kReceiveTimeoutUs) {
        const TimedByte got = rx_[ri_++];
        Count(got.us, false);
        mark = std::max(mark, got.us);
        if (!out_.announced_us && connection) out_.announced_us = got.us;
        if (got.value == value) return value;
        if (got.value == 0 || connection) continue;
        came.push_back(static_cast<char>(got.value));
        if (tolerant) return got.value;
        continue;
      }
      // A silence: a whole receive time-out, unless the run (or the trace) ended first.
      if (!have && mark + kReceiveTimeoutUs > limit_)
        Stop(step, location, Byte(value), trace::HexBytes(came), false, EndOfTrace(), begun);
      mark += kReceiveTimeoutUs;
      now_ = std::max(now_, mark);
      --budget;
      if (value == 0) return 0;  // a time-out counts as a received 0
      if (budget <= 0) {
        if (tolerant) return 0;
        Stop(step, location, Byte(value), trace::HexBytes(came), false,
             came.empty() ? "silence: nothing came" : "wrong bytes, then silence", begun);
      }
    }
  }

  void ReceiveFrameByte(std::uint8_t value, const std::string& step, int location) {
    Expect(value, step, location);
    Send(ACK, step + ": ACK", location);
  }
  void SendFrameByte(std::uint8_t value, const std::string& step, int location) {
    Send(value, step, location);
    Expect(ACK, step + ": ACK", location);
  }
  // A request frame, byte by byte, each byte at the next location; what it asked for.
  void ReceiveRequest(const std::string& name, const std::uint8_t (&due)[8], int first_location,
                      DecodedRequest& request);
  void Chunk(DecodedBlock& block, int index, int size, int location);

  DecodedTrace& out_;
  std::vector<TimedByte> tx_, rx_;
  std::size_t ti_ = 0, ri_ = 0;
  std::int64_t now_ = 0, last_event_ = 0, limit_ = 0;
  Shares* shares_ = nullptr;
  std::string previous_chunk_;
};

void Follower::ReceiveRequest(const std::string& name, const std::uint8_t (&due)[8], int first_location,
                              DecodedRequest& request) {
  std::uint8_t got[8];
  for (int i = 0; i < 8; ++i) {
    got[i] = Expect(due[i], name + ", " + kRequestFields[i], first_location + i);
    Send(ACK, name + ", " + kRequestFields[i] + ": ACK", first_location + i);
  }
  request.length = got[2] << 8 | got[3];
  request.position = got[4] << 16 | got[5] << 8 | got[6];
  request.complete = true;
}

void Follower::Chunk(DecodedBlock& block, int index, int size, int location) {
  DecodedChunk& chunk = block.chunks.emplace_back();
  chunk.index = index;
  chunk.location = location;
  chunk.size = size;
  const std::string step = "chunk " + std::to_string(index + 1) + " of block " + std::to_string(block.number);
  chunk.sent_us = ti_ < tx_.size() ? tx_[ti_].us : now_;
  const std::string data = SendData(size, step, location);
  chunk.tries = 1;
  std::uint8_t answer = Expect(ACK, step + ": ACK", location, false, true);
  chunk.answer = answer;
  while (answer != ACK) {
    if (answer == STX && chunk.tries == 1) {
      ++out_.resends;
      const std::string again = SendData(size, step + " (sent again)", location);
      if (again != data)
        Stop(step + " (sent again)", location, "the refused bytes", "other bytes", true,
             "the host sent other bytes again", now_);
      chunk.tries = 2;
      answer = Expect(ACK, step + ": ACK", location, false, true);
      chunk.answer = answer;
      continue;
    }
    Stop(step + ": ACK", location, Byte(ACK), answer == 0 ? "" : Byte(answer), false,
         answer == STX ? "refused twice (02)"
         : answer == 0 ? "silence: no answer to the chunk"
                       : "answered with another byte",
         chunk.sent_us);
  }
}

void Follower::Upload() {
  Expect(STX, "announcement, STX", kAnnouncementStep, true);
  Send(ACK, "announcement, STX: ACK", kAnnouncementStep);
  ReceiveFrameByte(kAnnouncement, "announcement, command (40)", kAnnouncementStep + 1);
  Expect(ETX, "announcement, ETX", kAnnouncementStep + 2);
  Send(ACK, "announcement, ETX: ACK", kAnnouncementStep + 2);
  out_.announcement = true;

  SendFrameByte(STX, "answer, STX", kAnswerStep);
  SendFrameByte(kAnswer, "answer, command (41)", kAnswerStep + 1);
  SendFrameByte(ETX, "answer, ETX", kAnswerStep + 2);
  out_.answer = true;

  DecodedRequest lead;
  ReceiveRequest("request for the leading bytes", {STX, kRequest, 0, kLeadingByteCount, 0, 0, 0, ETX}, kLeadRequestStep,
                 lead);
  out_.lead_request = true;
  SendFrameByte(STX, "leading bytes, STX", kLeadStep);
  Send(std::string(std::begin(kLeadingBytes), std::end(kLeadingBytes)), "leading bytes, 00 12", kLeadStep + 1);
  Expect(ACK, "leading bytes, 00 12: ACK", kLeadStep + 1);
  SendFrameByte(ETX, "leading bytes, ETX", kLeadStep + 2);
  out_.lead = true;

  DecodedRequest header_request;
  ReceiveRequest("request for the header", {STX, kRequest, 0, kHeaderSize, 0, 0, kLeadingByteCount, ETX},
                 kHeaderRequestStep, header_request);
  out_.header_request = true;
  SendFrameByte(STX, "header, STX", kHeaderStep);
  const std::string header = SendData(kHeaderSize, "header, 18 bytes", kHeaderStep + 1);
  Expect(ACK, "header, 18 bytes: ACK", kHeaderStep + 1);
  out_.header = true;

  const auto size_byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[i])); };
  const int size_at = kHeaderContentSizeAt;
  out_.content_size =
      size_byte(size_at) << 24 | size_byte(size_at + 1) << 16 | size_byte(size_at + 2) << 8 | size_byte(size_at + 3);
  const ImagePlan plan = PlanImage(static_cast<std::int32_t>(*out_.content_size + kImagePrefix));
  out_.block_count = std::max(0, plan.block_count);

  int chunks_per_block = kChunksPerBlock;
  for (int number = 1; number <= out_.block_count; ++number) {
    DecodedBlock& block = out_.blocks.emplace_back();
    block.number = number;
    block.first_location = BlockLocation(number, kRequestStep);
    const bool last = number == out_.block_count;
    block.expected_length = last && plan.final_chunk_count > 0
                                ? (plan.final_chunk_count - 1) * kChunkSize + plan.final_chunk_size
                                : kBlockSize;
    block.expected_position = kImagePrefix + kBlockSize * (number - 1);
    if (last && plan.final_chunk_count > 0) chunks_per_block = plan.final_chunk_count;
    block.planned_chunks = chunks_per_block;
    block.start_us = ti_ < tx_.size() ? tx_[ti_].us : now_;
    shares_ = &block.shares;
    last_event_ = now_;

    const std::string name = "block " + std::to_string(number);
    SendFrameByte(ETX, name + ", ETX of the previous data frame", block.first_location);
    const std::uint8_t due[8] = {STX,
                                 kRequest,
                                 static_cast<std::uint8_t>(block.expected_length >> 8),
                                 static_cast<std::uint8_t>(block.expected_length & 0xFF),
                                 static_cast<std::uint8_t>((block.expected_position >> 16) & 0xFF),
                                 static_cast<std::uint8_t>((block.expected_position >> 8) & 0xFF),
                                 kPositionLow,
                                 ETX};
    ReceiveRequest(name + " request", due, block.first_location, block.request);
    SendFrameByte(STX, name + " data, STX", BlockLocation(number, kDataFrameStep));
    for (int i = 0; i < chunks_per_block; ++i) {
      const bool final_chunk = last && i == chunks_per_block - 1 && plan.final_chunk_size > 0;
      Chunk(block, i, final_chunk ? plan.final_chunk_size : kChunkSize, BlockLocation(number, kFirstChunkStep + i));
    }
    block.complete = true;
    shares_ = nullptr;
  }

  const int at = BlockLocation(out_.block_count + 1, kRequestStep);
  SendFrameByte(ETX, "completion, ETX of the last data frame", at);
  ReceiveFrameByte(STX, "completion, STX", at);
  ReceiveFrameByte(kCompletion, "completion, command (43)", at + 1);
  ReceiveFrameByte(ETX, "completion, ETX", at + 2);
  out_.completion = true;
}

void Follower::CableTest() {
  struct Stage {
    int count;
    int first_location;
    const char* name;
  };
  for (const Stage stage : {Stage{1, kCableSingleStep, "single byte"}, Stage{16, kCable16Step, "16 bytes"},
                            Stage{256, kCable256Step, "256 bytes"}}) {
    DecodedStage& decoded = out_.stages.emplace_back();
    decoded.first_location = stage.first_location;
    decoded.sent_us = ti_ < tx_.size() ? tx_[ti_].us : now_;
    shares_ = &decoded.shares;
    last_event_ = now_;
    const std::string name = stage.name;
    const std::string sent = stage.count == 1 ? (Send(ACK, name, 1), std::string(1, static_cast<char>(ACK)))
                                              : SendData(stage.count, name, stage.first_location);
    decoded.sent = stage.count;
    for (int i = 0; i < stage.count; ++i) {
      const std::string step =
          stage.count == 1 ? name + " back" : "byte " + std::to_string(i + 1) + " of " + name + " back";
      Expect(static_cast<std::uint8_t>(sent[static_cast<std::size_t>(i)]), step, stage.first_location + i);
      ++decoded.back;
    }
    shares_ = nullptr;
  }
}

}  // namespace

DecodedTrace DecodeTrace(const trace::Trace& trace) {
  DecodedTrace out;
  out.facts = trace;
  out.cut_off = true;
  for (const trace::Record& record : trace.records) {
    out.last_us = record.micros;
    switch (record.kind) {
      case Kind::Open:
        out.opened = true;
        break;
      case Kind::Sent:
        out.tx_bytes += static_cast<std::int64_t>(record.bytes.size());
        break;
      case Kind::Received:
        out.rx_bytes += static_cast<std::int64_t>(record.bytes.size());
        break;
      case Kind::Lost:
        if (out.lost.empty()) out.lost = record.text;
        break;
      case Kind::Error:
        if (out.error_text.empty()) out.error_text = record.text;
        break;
      case Kind::End:
        out.end_result = record.text;
        out.end_location = record.number;
        out.cut_off = false;
        break;
      case Kind::Exit:
        out.exit_code = record.number;
        out.cut_off = false;
        break;
      case Kind::Close:
        break;
    }
  }
  if (!out.opened) return out;
  Follower follower(trace, out);
  try {
    if (trace.run == "cable-test") {
      follower.CableTest();
    } else {
      follower.Upload();
    }
  } catch (const Stopped&) {
  }
  return out;
}

}  // namespace zandrel
