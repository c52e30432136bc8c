#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zandrel::sim {

using Bytes = std::vector<std::uint8_t>;

// Size of the two leading bytes plus the 18-byte header in front of the content.
inline constexpr std::uint32_t kImagePrefix = 20;
inline constexpr std::uint32_t kBlockSize = 4096;
inline constexpr std::uint32_t kChunkSize = 128;

// A well-formed image: 0x00 0x12, a header whose last four bytes state the content
// size (most significant first), then `content_size` pseudo-random bytes drawn from
// `seed`. Every byte value occurs in the content, the protocol bytes and 0 included.
Bytes MakeImage(std::uint32_t content_size, std::uint32_t seed);

// Whole-file read and write; both throw std::runtime_error on failure.
Bytes LoadImage(const std::string& path);
void SaveImage(const std::string& path, const Bytes& image);

// The content size stated in a header (18 bytes, the size in the last four).
std::uint32_t HeaderContentSize(const std::uint8_t* header18);

// Number of blocks and chunks the content is cut into.
std::uint32_t BlockCount(std::uint32_t content_size);
std::uint32_t ChunkCount(std::uint32_t content_size);

// The offset of the first byte where `received` differs from `expected`, a missing or
// extra tail counting from where it begins; -1 when the two are equal.
std::int64_t FirstDifference(const Bytes& received, const Bytes& expected);

// Every point at which the recorder sends a byte, in order, for an image with this
// content size. These names select where a fault is injected:
//   announce.stx|cmd|etx                 the announcement frame
//   answer.stx|cmd|etx                   ACK of each byte of the host's answer frame
//   lead.req.stx|cmd|len_hi|len_lo|pos_hi|pos_mid|pos_lo|etx
//   lead.data.stx, lead.data, lead.data.etx      ACKs of the leading-bytes frame
//   header.req.*, header.data.stx, header.data, header.data.etx
//   block<v>.req.*, block<v>.data.stx, chunk<g>, block<v>.data.etx   (v from 1,
//                                        g counts chunks over the whole upload from 0)
//   done.stx|cmd|etx                     the completion frame
std::vector<std::string> StepNames(std::uint32_t content_size);

}  // namespace zandrel::sim
