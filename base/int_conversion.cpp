#include "base/int_conversion.h"

#include <cstdint>

namespace zandrel {
namespace {

int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

IntConversion ConvertToInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;

  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }

  bool hex = false;
  if (i < text.size() && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }

  // Decimal values are limited to the signed range; hexadecimal ones may use all 32 bits
  // and wrap, so $FFFFFFFF reads as -1.
  const std::uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  std::uint64_t magnitude = 0;
  bool any_digit = false;
  auto result = [&](bool ok) {
    std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
    if (negative) bits = 0u - bits;
    return IntConversion{ok, static_cast<std::int32_t>(bits)};
  };

  for (; i < text.size(); ++i) {
    const int d = DigitValue(text[i], hex);
    if (d < 0) return result(false);
    const std::uint64_t next = magnitude * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    if (next > limit) return result(false);
    magnitude = next;
    any_digit = true;
  }
  return result(any_digit);
}

}  // namespace zandrel
