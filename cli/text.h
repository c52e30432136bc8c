#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::cli {

// What each error of the program's own on standard error begins with: its name.
inline constexpr const char* kErrorPrefix = "zandrel-cli: ";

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

// A program's help wrapped to `width` columns: a line that holds a name and, after two
// blanks or more, its description (an option, a command, an exit code) goes on under
// the description; other lines keep their indentation (WrapText).
std::string WrapHelp(const std::string& help, int width);

// The word of `words` nearest to `typed` (a typing slip: at most two letters wrong, or a
// start of it); none when no word is that near.
std::optional<std::string> Nearest(const std::string& typed, const std::vector<std::string>& words);

}  // namespace zandrel::cli
