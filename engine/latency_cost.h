#pragma once

// What a USB adapter's latency timer costs an upload, and how the program says so. The
// protocol is lock-step: every byte the recorder sends (a few per block request, one
// answer per chunk, the fixed opening and closing frames) comes alone and is answered
// before the next, so each one waits out the adapter's timer before the host sees it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "engine/protocol.h"

namespace zandrel {

// The recorder's bytes in an upload of an image of `image_size` bytes: the opening
// exchange (locations 1 to 25), kLocationsPerBlock per block, and the completion frame.
inline std::uint64_t RecorderByteCount(std::uint64_t image_size) {
  const std::uint64_t content = image_size > protocol::kImagePrefix ? image_size - protocol::kImagePrefix : 0;
  const std::uint64_t blocks = (content + protocol::kBlockSize - 1) / protocol::kBlockSize;
  return 25 + blocks * protocol::kLocationsPerBlock + 3;
}

// Seconds an upload takes at 115200 baud when each of the recorder's bytes waits
// `timer_ms` in the adapter: the wire's own time (the image, the recorder's bytes and the
// host's answer to each, ten bit times a byte) and the waits.
inline double UploadSeconds(std::uint64_t image_size, std::uint32_t timer_ms) {
  const double recorder = static_cast<double>(RecorderByteCount(image_size));
  const double wire = (static_cast<double>(image_size) + 2 * recorder) * 10 / 115200;
  return wire + recorder * timer_ms / 1000.0;
}

// "9 min", "40 s": rounded to whole minutes from two minutes on.
inline std::string RoughDuration(double seconds) {
  if (seconds < 120) return std::to_string(static_cast<long>(std::lround(std::max(seconds, 1.0)))) + " s";
  return std::to_string(static_cast<long>(std::lround(seconds / 60))) + " min";
}

// "COM3 is an FTDI adapter whose latency timer is 16 ms: it holds each of the recorder's
// bytes that long, so this upload takes about 9 min instead of 3 min at 1 ms."
inline std::string LatencyWarning(const std::string& port, std::uint32_t timer_ms, std::uint64_t image_size,
                                  std::uint32_t wanted_ms) {
  return port + " is an FTDI adapter whose latency timer is " + std::to_string(timer_ms) +
         " ms: it holds each of the recorder's bytes that long, so this upload takes about " +
         RoughDuration(UploadSeconds(image_size, timer_ms)) + " instead of " +
         RoughDuration(UploadSeconds(image_size, wanted_ms)) + " at " + std::to_string(wanted_ms) + " ms.";
}

}  // namespace zandrel
