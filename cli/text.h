#pragma once

#include <cstdint>
#include <string>

namespace zandrel::cli {

// 132020 as "132,020".
std::string GroupDigits(std::int64_t number);

// Seconds as "0:12", "1:39:06" (rounded up to whole seconds).
std::string FormatDuration(double seconds);

// Bytes per second as "683 B/s", "10.8 KiB/s", "1.2 MiB/s".
std::string FormatRate(double bytes_per_second);

// The text with its lines broken at blanks so that none is wider than `width` columns
// (a word longer than that stands alone on its line). Line breaks of the text stay; a
// broken line keeps the indentation of its first part. Width 0: the text as it is.
std::string WrapText(const std::string& text, int width);

}  // namespace zandrel::cli
