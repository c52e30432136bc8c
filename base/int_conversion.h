#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zandrel {

// Text to signed 32-bit integer with the usual run-time rules: optional leading blanks,
// an optional sign, then either decimal digits or a hexadecimal prefix ("$", "x" or "0x",
// the x in either case) and hexadecimal digits, with nothing after the digits.
// An empty text, any other character and an overflow are failures.
struct IntConversion {
  bool ok;
  // On success the number. On failure the value of the digits read before the
  // offending character (0 when there were none), as the run-time leaves it.
  std::int32_t value;
};

IntConversion ConvertToInt(std::string_view text);

// Integer to text as logs and messages write numbers: plain decimal, a minus sign when
// negative, no leading zeros.
inline std::string Num(std::int64_t n) { return std::to_string(n); }

}  // namespace zandrel
