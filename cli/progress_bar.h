#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zandrel::cli {

// One line of the progress bar: the bar, blocks done of all, percent, bytes per second
// and the time left. The rate and the time left read "--" until something was sent.
std::string FormatProgress(int blocks_done, int blocks_total, std::int64_t bytes_done, std::int64_t bytes_total,
                           double seconds);

// The progress bar on a terminal: one line redrawn in place. Other output goes above it:
// Hide() before writing anything to the same terminal, Show() after.
class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  // Draws nothing at all when not enabled.
  ProgressBar(std::FILE* out, bool enabled) : out_(out), enabled_(enabled) {}

  // The transfer begins: `blocks` blocks holding `bytes` bytes.
  void Start(int blocks, std::int64_t bytes);
  // Block `position` (from 1) is about to be sent, so position - 1 are done.
  void Position(int position);
  // Every block went out.
  void Complete();
  // Leaves the last line drawn standing and moves below it; the bar is done.
  void End();

  void Hide();
  void Show();

 private:
  void Draw(bool force);

  std::FILE* out_;
  bool enabled_;
  bool active_ = false;
  bool drawn_ = false;
  int blocks_ = 0;
  int done_ = 0;
  std::int64_t bytes_ = 0;
  Clock::time_point start_{};
  Clock::time_point last_draw_{};
};

}  // namespace zandrel::cli
