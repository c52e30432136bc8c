#include "cli/progress_bar.h"

#include <algorithm>
#include <vector>

#include "cli/text.h"
#include "engine/protocol.h"

namespace zandrel::cli {
namespace {

constexpr int kBarWidth = 30;
// A bar narrower than this says too little to be worth its columns.
constexpr int kNarrowestBar = 6;
// Redraws closer together than this only cost the terminal time.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// A total of zero gives 0 rather than a division by zero, and the clamp keeps bar and percentage
// within their ends.
double Fraction(int done, int total) {
  return total > 0 ? std::clamp(static_cast<double>(done) / total, 0.0, 1.0) : 0.0;
}

// The rate and the time left, or "--" while nothing was sent.
std::pair<std::string, std::string> RateAndTimeLeft(std::int64_t bytes_done, std::int64_t bytes_total, double seconds) {
  if (bytes_done <= 0 || seconds <= 0) return {"-- B/s", "--:-- left"};
  const double rate = bytes_done / seconds;
  // With 66,000 of 132,000 bytes sent in 6 s, the rate is 11,000 B/s and 6 s are left.
  const double left = static_cast<double>(std::max<std::int64_t>(bytes_total - bytes_done, 0)) / rate;
  return {FormatRate(rate), FormatDuration(left) + " left"};
}

}  // namespace

std::string FitToWidth(const std::string& text, int width) {
  if (width <= 0 || static_cast<int>(text.size()) <= width) return text;
  // Three columns or fewer have no room for text before the dots, so the text is simply cut.
  if (width <= 3) return text.substr(0, static_cast<std::size_t>(width));
  return text.substr(0, static_cast<std::size_t>(width - 3)) + "...";
}

std::string FormatProgress(int blocks_done, int blocks_total, std::int64_t bytes_done, std::int64_t bytes_total,
                           double seconds, int width) {
  const double fraction = Fraction(blocks_done, blocks_total);
  const auto [rate, left] = RateAndTimeLeft(bytes_done, bytes_total, seconds);
  const std::string blocks = std::to_string(blocks_done) + "/" + std::to_string(blocks_total) + " blocks";
  // The cast rounds down, so 199 of 200 blocks still read 99%.
  const std::string percent = std::to_string(static_cast<int>(fraction * 100)) + "%";

  // The parts after the bar, and the widest they usually get: the bar keeps its width
  // while the figures change.
  const std::string total = std::to_string(blocks_total);
  struct Part {
    std::string text;
    std::size_t usual;
  };
  std::vector<Part> parts = {{blocks, (total + "/" + total + " blocks").size()},
                             {percent, 4},
                             {rate, std::string("000.0 KiB/s").size()},
                             {left, std::string("00:00 left").size()}};
  const auto tail = [&] {
    std::string line;
    for (const auto& part : parts) line += (line.empty() ? "" : "  ") + part.text;
    return line;
  };
  const auto usual_tail = [&] {
    std::size_t size = 0;
    for (const auto& part : parts) size += part.usual + 2;
    // The first part has no gap before it, hence the 2 taken off; figures wider than usual count
    // at their real size, so the line still fits.
    return std::max(size - 2, tail().size());
  };
  const auto bar = [&](int bar_width) {
    // Half of 30 cells gives 15 '#' and 15 '.'. A fraction above 1 would make the count of dots
    // negative.
    const int filled = static_cast<int>(fraction * bar_width);
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(bar_width - filled), '.') + "] ";
  };

  if (width <= 0) return bar(kBarWidth) + tail();
  // A narrow terminal loses the rate first, then the blocks, then the bar. "[", "] " go
  // around the bar.
  for (const std::size_t drop : {std::size_t{99}, std::size_t{2}, std::size_t{0}}) {
    if (drop < parts.size()) parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(drop));
    const int room = width - static_cast<int>(usual_tail()) - 3;
    if (room >= kNarrowestBar) return bar(std::min(room, kBarWidth)) + tail();
  }
  return FitToWidth(tail(), width);
}

std::string FormatProgressStep(int blocks_done, int blocks_total, std::int64_t bytes_done, std::int64_t bytes_total,
                               double seconds) {
  const auto [rate, left] = RateAndTimeLeft(bytes_done, bytes_total, seconds);
  return "Sent " + std::to_string(static_cast<int>(Fraction(blocks_done, blocks_total) * 100)) + "% (" +
         std::to_string(blocks_done) + " of " + std::to_string(blocks_total) + " blocks), " + rate + ", " + left;
}

std::string FormatTransferSummary(std::int64_t bytes, double seconds, int chunks_resent) {
  std::string line = "Sent " + GroupDigits(bytes) + " bytes in " + FormatDuration(seconds);
  if (seconds > 0) line += " (" + FormatRate(bytes / seconds) + " on average)";
  line += "; ";
  if (chunks_resent == 0) {
    line += "no chunk sent again.";
  } else {
    line += std::to_string(chunks_resent) + (chunks_resent == 1 ? " chunk" : " chunks") + " sent again.";
  }
  return line;
}

void ProgressBar::Start(int blocks, std::int64_t bytes) {
  blocks_ = blocks;
  bytes_ = bytes;
  done_ = 0;
  tenths_reached_ = -1;
  start_ = Clock::now();
  status_.clear();
  // Needs the fields reset above, and runs before the check below so that the listener gets the
  // first line even when nothing is drawn.
  Step();
  if (!enabled_ || !in_place_) return;
  active_ = true;
  Draw(true);
}

void ProgressBar::Position(int position) {
  // The last block's position still leaves that block undone; Complete counts it.
  done_ = std::clamp(position - 1, 0, blocks_);
  Step();
  if (active_) Draw(false);
}

void ProgressBar::Complete() {
  done_ = blocks_;
  Step();
  if (active_) Draw(true);
}

void ProgressBar::End() {
  if (!active_) return;
  // A hidden line left the cursor on an empty row, so no line break is due.
  if (drawn_) std::fputs("\n", out_);
  std::fflush(out_);
  active_ = false;
  drawn_ = false;
  status_.clear();
}

void ProgressBar::Clear() {
  // Must come before active_ is reset, since Hide does nothing on an inactive bar.
  Hide();
  active_ = false;
  status_.clear();
}

void ProgressBar::Status(const std::string& text, const std::string& shorter) {
  if (!enabled_ || !in_place_) return;
  status_ = text;
  short_status_ = shorter;
  active_ = true;
  Draw(true);
}

void ProgressBar::Hide() {
  if (!active_ || !drawn_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  drawn_ = false;
}

void ProgressBar::Show() {
  if (active_) Draw(true);
}

void ProgressBar::Resized() {
  if (!active_) return;
  Hide();
  Draw(true);
}

int ProgressBar::Width() const {
  const int columns = columns_ ? columns_() : 0;
  // The result 0 means no limit, for an unknown width.
  return columns > 1 ? columns - 1 : 0;
}

std::int64_t ProgressBar::BytesDone() const {
  // The last block may be only partly filled, so whole blocks are capped at the real size.
  return std::min<std::int64_t>(std::int64_t{done_} * protocol::kBlockSize, bytes_);
}

// The plain line at each new tenth of the way: written out where nothing is redrawn, and
// handed to whoever listens.
void ProgressBar::Step() {
  // Of 33 blocks, the fourth is the first to reach a new tenth (40 / 33 = 1). The starting -1 lets
  // tenth 0 through, and a jump over several tenths gives one line.
  const int tenths = blocks_ > 0 ? done_ * 10 / blocks_ : 10;
  if (tenths <= tenths_reached_) return;
  tenths_reached_ = tenths;
  const std::string line = FormatProgressStep(done_, blocks_, BytesDone(), bytes_, Seconds());
  if (step_) step_(line);
  if (enabled_ && !in_place_) {
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
  }
}

void ProgressBar::Draw(bool force) {
  const auto now = Clock::now();
  if (!force && drawn_ && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  const int width = Width();
  const bool use_short = !short_status_.empty() && width > 0 && static_cast<int>(status_.size()) > width;
  const std::string line = status_.empty() ? FormatProgress(done_, blocks_, BytesDone(), bytes_, Seconds(), width)
                                           : FitToWidth(use_short ? short_status_ : status_, width);
  std::fprintf(out_, "\r%s\033[K", line.c_str());
  std::fflush(out_);
  drawn_ = true;
}

}  // namespace zandrel::cli
