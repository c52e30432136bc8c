#include "cli/progress_bar.h"

#include <algorithm>
#include <cmath>

namespace zandrel::cli {
namespace {

constexpr int kBarWidth = 30;
constexpr std::int64_t kBlockBytes = 4096;
// Redraws closer together than this only cost the terminal time.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

std::string Rate(double bytes_per_second) {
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

std::string Duration(double seconds) {
  const auto total = static_cast<long long>(std::ceil(seconds));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

}  // namespace

std::string FormatProgress(int blocks_done, int blocks_total, std::int64_t bytes_done, std::int64_t bytes_total,
                           double seconds) {
  const double fraction =
      blocks_total > 0 ? std::clamp(static_cast<double>(blocks_done) / blocks_total, 0.0, 1.0) : 0.0;
  const int filled = static_cast<int>(fraction * kBarWidth);
  std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] ";
  line += std::to_string(blocks_done) + "/" + std::to_string(blocks_total) + " blocks  ";
  line += std::to_string(static_cast<int>(fraction * 100)) + "%  ";
  if (bytes_done > 0 && seconds > 0) {
    const double rate = bytes_done / seconds;
    const double left = static_cast<double>(std::max<std::int64_t>(bytes_total - bytes_done, 0)) / rate;
    line += Rate(rate) + "  " + Duration(left) + " left";
  } else {
    line += "-- B/s  --:-- left";
  }
  return line;
}

void ProgressBar::Start(int blocks, std::int64_t bytes) {
  if (!enabled_) return;
  active_ = true;
  blocks_ = blocks;
  bytes_ = bytes;
  done_ = 0;
  start_ = Clock::now();
  Draw(true);
}

void ProgressBar::Position(int position) {
  if (!active_) return;
  done_ = std::clamp(position - 1, 0, blocks_);
  Draw(false);
}

void ProgressBar::Complete() {
  if (!active_) return;
  done_ = blocks_;
  Draw(true);
}

void ProgressBar::End() {
  if (!active_) return;
  if (drawn_) std::fputs("\n", out_);
  std::fflush(out_);
  active_ = false;
  drawn_ = false;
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

void ProgressBar::Draw(bool force) {
  const auto now = Clock::now();
  if (!force && drawn_ && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  const std::int64_t bytes_done = std::min<std::int64_t>(done_ * kBlockBytes, bytes_);
  const double seconds = std::chrono::duration<double>(now - start_).count();
  std::fprintf(out_, "\r%s\033[K", FormatProgress(done_, blocks_, bytes_done, bytes_, seconds).c_str());
  std::fflush(out_);
  drawn_ = true;
}

}  // namespace zandrel::cli
