#pragma once

// Test data for the serial tests.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zandrel::testing {

// `size` bytes from a linear congruential sequence started at `seed`: a pattern that shows
// both a lost byte and a swapped block.
inline std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

}  // namespace zandrel::testing
