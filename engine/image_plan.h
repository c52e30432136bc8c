#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "engine/protocol.h"

namespace zandrel {

// An image as the image check found it: the file, its size and its block plan, which cuts
// the content (all that follows the leading bytes and the header) into blocks of
// protocol::kBlockSize bytes, the last one possibly short, each sent in chunks of
// protocol::kChunkSize bytes. The engine keeps the same figures under the names the
// upload reads (HdfFileName, HdfFileSize, BlockCount, FinalChunkCount, FinalChunkSize).
struct ImagePlan {
  std::string name;                    // the file used: as chosen, or with ".hdf" or ".HDF" added
  std::int32_t size = 0;               // the whole file, in bytes
  std::int32_t block_count = 0;        // blocks of content, the last one possibly short
  std::int32_t final_chunk_count = 0;  // chunks in a short last block; 0 when the last block is whole
  std::int32_t final_chunk_size = 0;   // bytes in the last chunk of the last block, 1 to 128

  // The bytes that go out in blocks: the file less its leading bytes and header.
  std::int32_t ContentSize() const { return size - protocol::kImagePrefix; }

  bool operator==(const ImagePlan&) const = default;
};

// The block plan of a file of `size` bytes (no name), in signed 32-bit arithmetic with
// division truncated toward zero: a file shorter than the bytes before the content gets
// negative figures, which the image check logs before it refuses the file. `size` is a
// file's size, never negative.
ImagePlan PlanImage(std::int32_t size);

// The block plan of the image a header describes by its content size (a number read from
// bytes, so any 32-bit value): none when that image would be larger than the plan's
// 32-bit figures hold, which no image the program uploads can be.
inline std::optional<ImagePlan> PlanStatedImage(std::uint32_t content_size) {
  const std::int64_t size = std::int64_t{content_size} + protocol::kImagePrefix;
  if (size > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return PlanImage(static_cast<std::int32_t>(size));
}

}  // namespace zandrel
