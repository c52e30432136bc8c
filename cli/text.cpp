#include "cli/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zandrel::cli {
namespace {

// One line (no line break in it) wrapped.
std::string WrapLine(const std::string& line, std::size_t width) {
  const std::size_t indent_size = line.find_first_not_of(' ');
  if (indent_size == std::string::npos || line.size() <= width) return line;
  // An indentation as wide as the line leaves no room: continuation lines get none.
  const std::string indent(indent_size < width / 2 ? indent_size : 0, ' ');
  std::string out;
  std::string current = line.substr(0, indent_size);
  bool current_has_word = false;
  std::size_t at = indent_size;
  while (at < line.size()) {
    const std::size_t word_end = std::min(line.find(' ', at), line.size());
    const std::string word = line.substr(at, word_end - at);
    std::size_t next = line.find_first_not_of(' ', word_end);
    if (next == std::string::npos) next = line.size();
    const std::string gap = line.substr(word_end, next - word_end);
    if (current_has_word && current.size() + word.size() > width) {
      while (!current.empty() && current.back() == ' ') current.pop_back();
      out += current + "\n";
      current = indent;
    }
    current += word + gap;
    current_has_word = true;
    at = next;
  }
  while (!current.empty() && current.back() == ' ') current.pop_back();
  return out + current;
}

}  // namespace

std::string GroupDigits(std::int64_t number) {
  const bool negative = number < 0;
  std::string digits = std::to_string(negative ? -number : number);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return negative ? "-" + digits : digits;
}

std::string FormatDuration(double seconds) {
  const auto total = static_cast<long long>(std::ceil(std::max(seconds, 0.0)));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

std::string FormatRate(double bytes_per_second) {
  char text[32];
  if (bytes_per_second < 1024) {
    std::snprintf(text, sizeof text, "%.0f B/s", bytes_per_second);
  } else if (bytes_per_second < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB/s", bytes_per_second / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB/s", bytes_per_second / (1024 * 1024));
  }
  return text;
}

std::string WrapText(const std::string& text, int width) {
  if (width <= 0) return text;
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find('\n', at);
    out += WrapLine(text.substr(at, end == std::string::npos ? std::string::npos : end - at),
                    static_cast<std::size_t>(width));
    if (end == std::string::npos) return out;
    out += "\n";
    at = end + 1;
  }
}

std::string WrapHelp(const std::string& help, int width) {
  if (width <= 0) return help;
  const auto w = static_cast<std::size_t>(width);
  std::string out;
  std::size_t at = 0;
  while (at <= help.size()) {
    std::size_t end = help.find('\n', at);
    if (end == std::string::npos) end = help.size();
    const std::string line = help.substr(at, end - at);
    const std::size_t name = line.find_first_not_of(' ');
    // The description's column: after the first run of two blanks or more that follows
    // the name, when the name is indented as a list entry is.
    std::size_t column = std::string::npos;
    if (line.size() > w && name != std::string::npos && name > 0 && name <= 4) {
      const std::size_t gap = line.find("  ", name);
      if (gap != std::string::npos) column = line.find_first_not_of(' ', gap);
    }
    if (column != std::string::npos && column + 20 <= w) {
      const std::string hanging(column, ' ');
      const std::string wrapped = WrapText(hanging + line.substr(column), width);
      out += line.substr(0, column) + wrapped.substr(column);
    } else {
      out += WrapText(line, width);
    }
    if (end == help.size()) break;
    out += "\n";
    at = end + 1;
  }
  return out;
}

std::optional<std::string> Nearest(const std::string& typed, const std::vector<std::string>& words) {
  // The edit distance (insertions, deletions, changes, and two letters swapped).
  const auto distance = [](const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      for (std::size_t j = 1; j <= b.size(); ++j) {
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
    return d[a.size()][b.size()];
  };
  std::optional<std::string> best;
  std::size_t best_distance = 3;
  for (const std::string& word : words) {
    if (typed.size() >= 2 && word.starts_with(typed)) return word;
    const std::size_t d = distance(typed, word);
    if (d < best_distance) {
      best_distance = d;
      best = word;
    }
  }
  return best;
}

}  // namespace zandrel::cli
