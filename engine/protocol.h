#pragma once

// The recorder's boot-loader protocol as the engine speaks it and the trace decoder
// follows it: the frame bytes, the byte link's waits, and the error locations that name
// each step of an upload and of the cable test.

#include <chrono>
#include <cstdint>

namespace zandrel::protocol {

inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::uint8_t kAck = 0x06;

// The second byte of a frame says what it is.
inline constexpr std::uint8_t kAnnouncement = 0x40;  // recorder: "here I am"
inline constexpr std::uint8_t kAnswer = 0x41;        // host: "here is the image"
inline constexpr std::uint8_t kRequest = 0x42;       // recorder: length and position wanted
inline constexpr std::uint8_t kCompletion = 0x43;    // recorder: "all received"

// The image as the recorder asks for it: the two leading bytes (0, then the header's
// length), the header, then the content, which starts at kImagePrefix.
inline constexpr int kLeadingByteCount = 2;
inline constexpr std::uint8_t kLeadingBytes[kLeadingByteCount] = {0x00, 0x12};
inline constexpr int kHeaderSize = 18;
// The header ends in the content's size, four bytes most significant first.
inline constexpr int kHeaderContentSizeAt = kHeaderSize - 4;
inline constexpr int kImagePrefix = kLeadingByteCount + kHeaderSize;

inline constexpr int kBlockSize = 4096;
inline constexpr int kChunkSize = 128;
inline constexpr int kChunksPerBlock = kBlockSize / kChunkSize;

// The low byte of every block position: blocks start at kImagePrefix + kBlockSize * n,
// and a block's size leaves the low byte alone.
static_assert(kBlockSize % 256 == 0);
inline constexpr std::uint8_t kPositionLow = kImagePrefix;

// The byte link's waits. Pause counts ticks of 10 microseconds; a receive gives up after
// 501 empty polls of 200 ticks (about a second, a time-out); a wait for a byte gives up
// after 2 time-outs, or 30 while waiting for the recorder to start.
inline constexpr std::chrono::microseconds kTick{10};
inline constexpr int kReceivePolls = 501;
inline constexpr int kReceivePollTicks = 200;
inline constexpr std::chrono::microseconds kReceiveTimeout = kReceivePolls * kReceivePollTicks * kTick;
inline constexpr int kWaitRetries = 2;
inline constexpr int kConnectionRetries = 30;
constexpr int RetryBudget(bool waiting_for_connection) {
  return waiting_for_connection ? kConnectionRetries : kWaitRetries;
}

// Error locations. The opening exchange has fixed ones (1 to 25); then every block has
// 41, counted from 26 for the first: the ETX that closes the previous data frame and the
// request frame's STX share the first, the request's other bytes follow, then the data
// frame's STX and one location per chunk. The completion frame takes the steps of the
// block after the last.
inline constexpr int kAnnouncementStep = 1;    // the recorder's STX 40 ETX: 1 to 3
inline constexpr int kAnswerStep = 4;          // the host's STX 41 ETX: 4 to 6
inline constexpr int kLeadRequestStep = 6;     // the request for the leading bytes: 6 to 13
inline constexpr int kLeadStep = 14;           // their data frame: STX 14, the pair 15, ETX 16
inline constexpr int kHeaderRequestStep = 16;  // the request for the header: 16 to 23
inline constexpr int kHeaderStep = 24;         // its data frame: STX 24, the 18 bytes 25
inline constexpr int kLocationsPerBlock = 41;
inline constexpr int kRequestStep = 26;    // ETX of the previous data frame, STX of the request
inline constexpr int kDataFrameStep = 34;  // STX of the block's data frame
inline constexpr int kFirstChunkStep = 35;

// The location of a step of block `block` (1 for the first).
constexpr int BlockLocation(int block, int step) { return kLocationsPerBlock * (block - 1) + step; }

// The cable test: one location per byte that comes back, the single byte at 1, the 16
// bytes from 2, the 256 from 18.
inline constexpr int kCableSingleStep = 1;
inline constexpr int kCable16Step = 2;
inline constexpr int kCable256Step = 18;

}  // namespace zandrel::protocol
