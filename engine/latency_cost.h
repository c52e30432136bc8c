#pragma once

// What a USB adapter's latency timer costs an upload, and how the program says so. The
// protocol is lock-step: every byte the recorder sends (a few per block request, one
// answer per chunk, the fixed opening and closing frames) comes alone and is answered
// before the next, so each one waits in the adapter until its timer runs out before the
// host sees it.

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

// How long a byte that reaches an FTDI adapter `elapsed_ms` after its last packet waits
// there: the chip's timer counts from its last packet and runs out every `timer_ms`
// (sending the modem status alone when it has nothing else), so the byte goes at the next
// run-out.
inline double AdapterWaitMs(double elapsed_ms, double timer_ms) {
  if (timer_ms <= 0) return 0;
  const double periods = std::max(1.0, std::ceil(elapsed_ms / timer_ms));
  return periods * timer_ms - elapsed_ms;
}

// Seconds an upload takes at 115200 baud when the recorder's bytes reach the host through
// an FTDI adapter whose latency timer is `timer_ms`: the wire's own time (the image, the
// recorder's bytes and the host's answer to each, ten bit times a byte) and the waits in
// the adapter. A chunk's answer comes a chunk's line time after the recorder's last byte,
// and waits out what is left of the timer; every other byte of the recorder's comes a
// moment after the last and waits nearly all of it.
inline double UploadSeconds(std::uint64_t image_size, std::uint32_t timer_ms) {
  constexpr double kByteMs = 10 * 1000.0 / 115200;
  const std::uint64_t content = image_size > protocol::kImagePrefix ? image_size - protocol::kImagePrefix : 0;
  const double chunks = std::ceil(static_cast<double>(content) / protocol::kChunkSize);
  const double recorder = static_cast<double>(RecorderByteCount(image_size));
  const double wire = (static_cast<double>(image_size) + 2 * recorder) * kByteMs / 1000;
  const double waits = chunks * AdapterWaitMs((protocol::kChunkSize + 1) * kByteMs, timer_ms) +
                       (recorder - chunks) * AdapterWaitMs(2 * kByteMs, timer_ms);
  return wire + waits / 1000;
}

// "9 min", "40 s": rounded to whole minutes from two minutes on.
inline std::string RoughDuration(double seconds) {
  if (seconds < 120) return std::to_string(static_cast<long>(std::lround(std::max(seconds, 1.0)))) + " s";
  return std::to_string(static_cast<long>(std::lround(seconds / 60))) + " min";
}

// "COM3 is an FTDI adapter whose latency timer is 16 ms: it holds each of the recorder's
// bytes for up to that long, so this upload takes about 11 min instead of 7 min at 1 ms."
inline std::string LatencyWarning(const std::string& port, std::uint32_t timer_ms, std::uint64_t image_size,
                                  std::uint32_t wanted_ms) {
  return port + " is an FTDI adapter whose latency timer is " + std::to_string(timer_ms) +
         " ms: it holds each of the recorder's bytes for up to that long, so this upload takes about " +
         RoughDuration(UploadSeconds(image_size, timer_ms)) + " instead of " +
         RoughDuration(UploadSeconds(image_size, wanted_ms)) + " at " + std::to_string(wanted_ms) + " ms.";
}

}  // namespace zandrel
