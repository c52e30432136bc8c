#include "engine/trace_decode.h"

#include <algorithm>
#include <deque>
#include <utility>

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

// The bytes of a wrong answer that a stop quotes, at most.
constexpr std::size_t kQuotedBytes = 16;

std::string Byte(std::uint8_t value) { return trace::HexBytes(std::string(1, static_cast<char>(value))); }

const char* const kRequestFields[] = {"STX",           "command (42)",    "length high byte", "length low byte",
                                      "position high", "position middle", "position low",     "ETX"};

// Follows the bytes of a trace through the exchange as the engine makes it: each wait
// takes received bytes as the engine's wait does (a 0 passed over, a wrong byte logged
// and passed over, a silence of a receive time-out counted against the wait's budget),
// and each send must be the host's next bytes. Records are read as the exchange needs
// them: only the bytes one side sent before the other's that are due are held.
class Follower {
 public:
  Follower(std::function<bool(trace::Record&)> next, DecodedTrace& out, const DecodeSteps& steps)
      : next_(std::move(next)), out_(out), steps_(steps) {}

  // Reads up to the port's opening; false when the trace has none (nothing to follow).
  bool FindOpen() {
    while (!out_.opened) {
      if (!Pull()) return false;
    }
    return true;
  }
  void Upload();
  void CableTest();
  // After the exchange stopped (or ended): what is left of the trace, for its figures
  // and its end; the stop's reason when it was the trace's end.
  void Finish();

 private:
  // Reads one record: its figures into the decoded trace, its bytes (once the port is
  // open) into the queues. False at the trace's end.
  bool Pull() {
    trace::Record record;
    if (!next_(record)) {
      if (!limit_known_) limit_ = out_.last_us;
      limit_known_ = true;
      return false;
    }
    out_.last_us = record.micros;
    switch (record.kind) {
      case Kind::Open:
        out_.opened = true;
        break;
      case Kind::Sent:
      case Kind::Received: {
        const bool sent = record.kind == Kind::Sent;
        (sent ? out_.tx_bytes : out_.rx_bytes) += static_cast<std::int64_t>(record.bytes.size());
        if (!out_.opened || draining_) break;
        auto& bytes = sent ? tx_ : rx_;
        for (const char c : record.bytes) bytes.push_back({static_cast<std::uint8_t>(c), record.micros});
        break;
      }
      case Kind::Lost:
        if (out_.lost.empty()) out_.lost = record.text;
        break;
      case Kind::Error:
      case Kind::End:
        // The run saw nothing after its error report (or its end).
        if (!limit_known_) limit_ = record.micros;
        limit_known_ = true;
        if (record.kind == Kind::Error) {
          if (out_.error_text.empty()) out_.error_text = record.text;
        } else {
          out_.end_result = record.text;
          out_.end_location = record.number;
          out_.cut_off = false;
        }
        break;
      case Kind::Exit:
        out_.exit_code = record.number;
        out_.cut_off = false;
        break;
      case Kind::Close:
        break;
    }
    return true;
  }

  // The host's next byte, read up to if need be; false when the trace holds no more.
  bool HaveTx(const std::string& step, int location) {
    while (tx_.empty()) {
      if (rx_.size() > kBytesAhead)
        Stop(step, location, "", "", false,
             "the far end sent more than " + std::to_string(kBytesAhead) + " bytes that the host did not wait for",
             now_);
      if (!Pull()) return false;
    }
    return true;
  }
  std::int64_t NextTxTime(const std::string& step, int location) {
    return HaveTx(step, location) ? tx_.front().us : now_;
  }

  // Reads on until a received byte is there, or the trace shows none comes by `by`.
  void LookForRx(std::int64_t by, const std::string& step, int location) {
    while (rx_.empty() && !limit_known_ && out_.last_us <= by) {
      if (tx_.size() > kBytesAhead)
        Stop(step, location, "", "", true,
             "the host sent more than " + std::to_string(kBytesAhead) + " bytes without waiting for the far end", now_);
      if (!Pull()) return;
    }
  }

  [[noreturn]] void Stop(const std::string& step, int location, const std::string& expected, const std::string& came,
                         bool host_side, const std::string& why, std::int64_t micros) {
    out_.stop = TraceStop{step, location, expected, came, host_side, why, micros};
    throw Stopped{};
  }

  // Why the wait stopped, when the trace holds nothing more for it: known once the whole
  // trace has been read.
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
      if (!HaveTx(step, location)) Stop(step, location, Byte(due), "", true, "the host sent nothing more", now_);
      const TimedByte sent = tx_.front();
      if (sent.value != due)
        Stop(step, location, Byte(due), Byte(sent.value), true, "the host sent another byte", sent.us);
      tx_.pop_front();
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
      if (!HaveTx(step, location))
        Stop(step, location, std::to_string(count) + " bytes of data", std::to_string(i) + " bytes", true,
             "the host sent nothing more", now_);
      data.push_back(static_cast<char>(tx_.front().value));
      Count(tx_.front().us, true);
      tx_.pop_front();
    }
    return data;
  }

  // The wrong bytes a wait saw, as a stop quotes them.
  static std::string Came(const std::string& came, std::int64_t count) {
    std::string text = trace::HexBytes(came);
    if (count > static_cast<std::int64_t>(came.size()))
      text += " and " + std::to_string(count - static_cast<std::int64_t>(came.size())) + " more";
    return text;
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
    std::int64_t came_count = 0;
    for (;;) {
      LookForRx(mark + kReceiveTimeoutUs, step, location);
      const bool have = !rx_.empty() && (!limit_known_ || rx_.front().us <= limit_);
      if (have && rx_.front().us <= mark + kReceiveTimeoutUs) {
        const TimedByte got = rx_.front();
        rx_.pop_front();
        Count(got.us, false);
        mark = std::max(mark, got.us);
        if (!out_.announced_us && connection) out_.announced_us = got.us;
        if (got.value == value) return value;
        if (got.value == 0 || connection) continue;
        if (came.size() < kQuotedBytes) came.push_back(static_cast<char>(got.value));
        ++came_count;
        if (tolerant) return got.value;
        continue;
      }
      // A silence: a whole receive time-out, unless the run (or the trace) ended first.
      if (!have && limit_known_ && mark + kReceiveTimeoutUs > limit_) {
        why_at_end_ = true;
        Stop(step, location, Byte(value), Came(came, came_count), false, "", begun);
      }
      mark += kReceiveTimeoutUs;
      now_ = std::max(now_, mark);
      --budget;
      if (value == 0) return 0;  // a time-out counts as a received 0
      if (budget <= 0) {
        if (tolerant) return 0;
        Stop(step, location, Byte(value), Came(came, came_count), false,
             came.empty() ? "silence: nothing came" : "wrong bytes, then silence", begun);
      }
    }
  }

  void ReceiveFrameByte(std::uint8_t value, const std::string& step, int location) {
    Expect(value, step, location);
    Send(kAck, step + ": ACK", location);
  }
  void SendFrameByte(std::uint8_t value, const std::string& step, int location) {
    Send(value, step, location);
    Expect(kAck, step + ": ACK", location);
  }
  // A request frame, byte by byte, each byte at the next location; what it asked for.
  void ReceiveRequest(const std::string& name, const std::uint8_t (&due)[8], int first_location,
                      DecodedRequest& request);
  void Chunk(DecodedBlock& block, int index, int size, int location);

  // The opening is over: told once.
  void Opening() {
    if (opening_told_) return;
    opening_told_ = true;
    if (steps_.opening) steps_.opening(out_);
  }
  // The block under way is done, or the exchange stopped in it.
  void BlockDone() {
    if (!block_open_) return;
    block_open_ = false;
    shares_ = nullptr;
    if (steps_.block) {
      steps_.block(block_);
    } else {
      out_.blocks.push_back(std::move(block_));
    }
  }

  std::function<bool(trace::Record&)> next_;
  DecodedTrace& out_;
  const DecodeSteps& steps_;
  std::deque<TimedByte> tx_, rx_;
  std::int64_t now_ = 0, last_event_ = 0, limit_ = 0;
  bool limit_known_ = false;  // the run's error or end, or the trace's end, has been read
  bool draining_ = false;     // the exchange is over: bytes are counted, no more held
  bool why_at_end_ = false;   // the stop's reason waits for the whole trace
  bool opening_told_ = false;
  bool block_open_ = false;
  DecodedBlock block_;
  Shares* shares_ = nullptr;
};

void Follower::Finish() {
  BlockDone();
  Opening();
  draining_ = true;
  tx_.clear();
  rx_.clear();
  while (Pull()) {
  }
  if (why_at_end_ && out_.stop) out_.stop->why = EndOfTrace();
}

void Follower::ReceiveRequest(const std::string& name, const std::uint8_t (&due)[8], int first_location,
                              DecodedRequest& request) {
  std::uint8_t got[8];
  for (int i = 0; i < 8; ++i) {
    got[i] = Expect(due[i], name + ", " + kRequestFields[i], first_location + i);
    Send(kAck, name + ", " + kRequestFields[i] + ": ACK", first_location + i);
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
  chunk.sent_us = NextTxTime(step, location);
  const std::string data = SendData(size, step, location);
  chunk.tries = 1;
  std::uint8_t answer = Expect(kAck, step + ": ACK", location, false, true);
  chunk.answer = answer;
  while (answer != kAck) {
    if (answer == kStx && chunk.tries == 1) {
      ++out_.resends;
      const std::string again = SendData(size, step + " (sent again)", location);
      if (again != data)
        Stop(step + " (sent again)", location, "the refused bytes", "other bytes", true,
             "the host sent other bytes again", now_);
      chunk.tries = 2;
      answer = Expect(kAck, step + ": ACK", location, false, true);
      chunk.answer = answer;
      continue;
    }
    Stop(step + ": ACK", location, Byte(kAck), answer == 0 ? "" : Byte(answer), false,
         answer == kStx ? "refused twice (02)"
         : answer == 0  ? "silence: no answer to the chunk"
                        : "answered with another byte",
         chunk.sent_us);
  }
}

void Follower::Upload() {
  Expect(kStx, "announcement, STX", kAnnouncementStep, true);
  Send(kAck, "announcement, STX: ACK", kAnnouncementStep);
  ReceiveFrameByte(kAnnouncement, "announcement, command (40)", kAnnouncementStep + 1);
  Expect(kEtx, "announcement, ETX", kAnnouncementStep + 2);
  Send(kAck, "announcement, ETX: ACK", kAnnouncementStep + 2);
  out_.announcement = true;

  SendFrameByte(kStx, "answer, STX", kAnswerStep);
  SendFrameByte(kAnswer, "answer, command (41)", kAnswerStep + 1);
  SendFrameByte(kEtx, "answer, ETX", kAnswerStep + 2);
  out_.answer = true;

  DecodedRequest lead;
  ReceiveRequest("request for the leading bytes", {kStx, kRequest, 0, kLeadingByteCount, 0, 0, 0, kEtx},
                 kLeadRequestStep, lead);
  out_.lead_request = true;
  SendFrameByte(kStx, "leading bytes, STX", kLeadStep);
  Send(std::string(std::begin(kLeadingBytes), std::end(kLeadingBytes)), "leading bytes, 00 12", kLeadStep + 1);
  Expect(kAck, "leading bytes, 00 12: ACK", kLeadStep + 1);
  SendFrameByte(kEtx, "leading bytes, ETX", kLeadStep + 2);
  out_.lead = true;

  DecodedRequest header_request;
  ReceiveRequest("request for the header", {kStx, kRequest, 0, kHeaderSize, 0, 0, kLeadingByteCount, kEtx},
                 kHeaderRequestStep, header_request);
  out_.header_request = true;
  SendFrameByte(kStx, "header, STX", kHeaderStep);
  const std::string header = SendData(kHeaderSize, "header, 18 bytes", kHeaderStep + 1);
  Expect(kAck, "header, 18 bytes: ACK", kHeaderStep + 1);
  out_.header = true;

  const auto size_byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[i])); };
  const int size_at = kHeaderContentSizeAt;
  out_.content_size =
      size_byte(size_at) << 24 | size_byte(size_at + 1) << 16 | size_byte(size_at + 2) << 8 | size_byte(size_at + 3);
  const std::optional<ImagePlan> stated = PlanStatedImage(*out_.content_size);
  if (!stated)
    Stop("header, 18 bytes", kHeaderStep + 1, "a content size of at most " + std::to_string(INT32_MAX - kImagePrefix),
         std::to_string(*out_.content_size), true, "the header states more content than an image can hold", now_);
  const ImagePlan plan = *stated;
  out_.block_count = std::max(0, plan.block_count);
  Opening();

  int chunks_per_block = kChunksPerBlock;
  for (int number = 1; number <= out_.block_count; ++number) {
    block_ = DecodedBlock{};
    block_open_ = true;
    DecodedBlock& block = block_;
    block.number = number;
    block.first_location = BlockLocation(number, kRequestStep);
    const bool last = number == out_.block_count;
    block.expected_length = last && plan.final_chunk_count > 0
                                ? (plan.final_chunk_count - 1) * kChunkSize + plan.final_chunk_size
                                : kBlockSize;
    block.expected_position = kImagePrefix + kBlockSize * (number - 1);
    if (last && plan.final_chunk_count > 0) chunks_per_block = plan.final_chunk_count;
    block.planned_chunks = chunks_per_block;
    const std::string name = "block " + std::to_string(number);
    block.start_us = NextTxTime(name, block.first_location);
    shares_ = &block.shares;
    last_event_ = now_;

    SendFrameByte(kEtx, name + ", ETX of the previous data frame", block.first_location);
    const std::uint8_t due[8] = {kStx,
                                 kRequest,
                                 static_cast<std::uint8_t>(block.expected_length >> 8),
                                 static_cast<std::uint8_t>(block.expected_length & 0xFF),
                                 static_cast<std::uint8_t>((block.expected_position >> 16) & 0xFF),
                                 static_cast<std::uint8_t>((block.expected_position >> 8) & 0xFF),
                                 kPositionLow,
                                 kEtx};
    ReceiveRequest(name + " request", due, block.first_location, block.request);
    SendFrameByte(kStx, name + " data, STX", BlockLocation(number, kDataFrameStep));
    for (int i = 0; i < chunks_per_block; ++i) {
      const bool final_chunk = last && i == chunks_per_block - 1 && plan.final_chunk_size > 0;
      Chunk(block, i, final_chunk ? plan.final_chunk_size : kChunkSize, BlockLocation(number, kFirstChunkStep + i));
    }
    block.complete = true;
    BlockDone();
  }

  const int at = BlockLocation(out_.block_count + 1, kRequestStep);
  SendFrameByte(kEtx, "completion, ETX of the last data frame", at);
  ReceiveFrameByte(kStx, "completion, STX", at);
  ReceiveFrameByte(kCompletion, "completion, command (43)", at + 1);
  ReceiveFrameByte(kEtx, "completion, ETX", at + 2);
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
    decoded.sent_us = NextTxTime(stage.name, stage.first_location);
    shares_ = &decoded.shares;
    last_event_ = now_;
    const std::string name = stage.name;
    const std::string sent = stage.count == 1 ? (Send(kAck, name, 1), std::string(1, static_cast<char>(kAck)))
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

// The records one by one: the exchange, then the rest for the figures and the end.
DecodedTrace Decode(const trace::Trace& head, std::function<bool(trace::Record&)> next, const DecodeSteps& steps) {
  DecodedTrace out;
  out.facts = head;
  out.cut_off = true;
  Follower follower(std::move(next), out, steps);
  try {
    if (follower.FindOpen()) {
      if (head.run == "cable-test") {
        follower.CableTest();
      } else {
        follower.Upload();
      }
    }
  } catch (const Stopped&) {
  }
  follower.Finish();
  return out;
}

}  // namespace

DecodedTrace DecodeTrace(trace::TraceReader& reader, const DecodeSteps& steps) {
  return Decode(
      reader.Head(), [&reader](trace::Record& record) { return reader.Next(record); }, steps);
}

}  // namespace zandrel
