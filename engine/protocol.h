#pragma once

// The recorder's boot-loader protocol as the engine speaks it: the frame bytes, and the
// error locations that name each step of an upload.

#include <cstdint>

namespace zandrel::protocol {

inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t ETX = 0x03;
inline constexpr std::uint8_t ACK = 0x06;

// The second byte of a frame says what it is.
inline constexpr std::uint8_t kAnnouncement = 0x40;  // recorder: "here I am"
inline constexpr std::uint8_t kAnswer = 0x41;        // host: "here is the image"
inline constexpr std::uint8_t kRequest = 0x42;       // recorder: length and position wanted
inline constexpr std::uint8_t kCompletion = 0x43;    // recorder: "all received"

// The image as the recorder asks for it: the two leading bytes (0, then the header's
// length), the header, then the content, which starts at kImagePrefix.
inline constexpr int kLeadingByteCount = 2;
inline constexpr int kHeaderSize = 18;
inline constexpr int kImagePrefix = kLeadingByteCount + kHeaderSize;

inline constexpr int kBlockSize = 4096;
inline constexpr int kChunkSize = 128;
inline constexpr int kChunksPerBlock = kBlockSize / kChunkSize;

// The low byte of every block position: blocks start at kImagePrefix + kBlockSize * n,
// and a block's size leaves the low byte alone.
static_assert(kBlockSize % 256 == 0);
inline constexpr std::uint8_t kPositionLow = kImagePrefix;

// Error locations. The opening exchange has fixed ones (1 to 25); then every block has
// 41, counted from 26 for the first: the ETX that closes the previous data frame and the
// request frame's STX share the first, the request's other bytes follow, then the data
// frame's STX and one location per chunk. The completion frame takes the steps of the
// block after the last.
inline constexpr int kLocationsPerBlock = 41;
inline constexpr int kRequestStep = 26;    // ETX of the previous data frame, STX of the request
inline constexpr int kDataFrameStep = 34;  // STX of the block's data frame
inline constexpr int kFirstChunkStep = 35;

// The location of a step of block `block` (1 for the first).
constexpr int BlockLocation(int block, int step) { return kLocationsPerBlock * (block - 1) + step; }

}  // namespace zandrel::protocol
