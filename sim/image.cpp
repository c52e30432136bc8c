#include "sim/image.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zandrel::sim {

namespace {

// splitmix64: small, fast and good enough to make content that exercises every
// byte value.
std::uint64_t NextRandom(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

Bytes MakeImage(std::uint32_t content_size, std::uint32_t seed) {
  Bytes image;
  image.reserve(kImagePrefix + static_cast<std::size_t>(content_size));
  image.push_back(0x00);
  image.push_back(0x12);
  // Fourteen header bytes that nobody interprets: a readable tag and the seed.
  const char tag[10] = {'Z', 'A', 'N', 'D', 'R', 'E', 'L', 'S', 'I', 'M'};
  image.insert(image.end(), tag, tag + 10);
  for (int shift = 24; shift >= 0; shift -= 8) image.push_back(static_cast<std::uint8_t>(seed >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) image.push_back(static_cast<std::uint8_t>(content_size >> shift));
  std::uint64_t state = seed;
  while (image.size() < kImagePrefix + static_cast<std::size_t>(content_size)) {
    std::uint64_t word = NextRandom(state);
    for (int i = 0; i < 8 && image.size() < kImagePrefix + static_cast<std::size_t>(content_size); ++i) {
      image.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
  }
  return image;
}

Bytes LoadImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open image " + path);
  Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read image " + path);
  return image;
}

void SaveImage(const std::string& path, const Bytes& image) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write image " + path);
}

std::uint32_t HeaderContentSize(const std::uint8_t* header18) {
  return (std::uint32_t{header18[14]} << 24) | (std::uint32_t{header18[15]} << 16) |
         (std::uint32_t{header18[16]} << 8) | std::uint32_t{header18[17]};
}

std::uint32_t BlockCount(std::uint32_t content_size) {
  return content_size / kBlockSize + (content_size % kBlockSize != 0 ? 1 : 0);
}

std::uint32_t ChunkCount(std::uint32_t content_size) {
  return content_size / kChunkSize + (content_size % kChunkSize != 0 ? 1 : 0);
}

std::int64_t FirstDifference(const Bytes& received, const Bytes& expected) {
  const auto [in_received, in_expected] =
      std::mismatch(received.begin(), received.end(), expected.begin(), expected.end());
  if (in_received == received.end() && in_expected == expected.end()) return -1;
  return static_cast<std::int64_t>(in_received - received.begin());
}

std::vector<std::string> StepNames(std::uint32_t content_size) {
  static const char* const kRequestFields[] = {"stx", "cmd", "len_hi", "len_lo", "pos_hi", "pos_mid", "pos_lo", "etx"};
  std::vector<std::string> steps = {"announce.stx", "announce.cmd", "announce.etx",
                                    "answer.stx",   "answer.cmd",   "answer.etx"};
  auto request = [&](const std::string& prefix) {
    for (const char* field : kRequestFields) steps.push_back(prefix + ".req." + field);
  };
  for (const char* piece : {"lead", "header"}) {
    request(piece);
    steps.push_back(std::string(piece) + ".data.stx");
    steps.push_back(std::string(piece) + ".data");
    steps.push_back(std::string(piece) + ".data.etx");
  }
  std::uint32_t chunk = 0;
  for (std::uint32_t v = 1; v <= BlockCount(content_size); ++v) {
    const std::string block = "block" + std::to_string(v);
    request(block);
    steps.push_back(block + ".data.stx");
    const std::uint32_t length = std::min(kBlockSize, content_size - kBlockSize * (v - 1));
    for (std::uint32_t i = 0; i < ChunkCount(length); ++i) steps.push_back("chunk" + std::to_string(chunk++));
    steps.push_back(block + ".data.etx");
  }
  for (const char* part : {"done.stx", "done.cmd", "done.etx"}) steps.push_back(part);
  return steps;
}

}  // namespace zandrel::sim
