#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace zandrel::cli {

// One line of the progress bar: the bar, blocks done of all, percent, bytes per second
// and the time left, fitted into `width` columns (0: no limit) by narrowing the bar, then
// leaving out the bar, the rate and the blocks in turn. The rate and the time left read
// "--" until something was sent.
std::string FormatProgress(int blocks_done, int blocks_total, std::int64_t bytes_done, std::int64_t bytes_total,
                           double seconds, int width = 0);

// The plain line written at each tenth of the way where nothing is redrawn:
// "Sent 50% (17 of 33 blocks), 10.8 KiB/s, 0:06 left".
std::string FormatProgressStep(int blocks_done, int blocks_total, std::int64_t bytes_done, std::int64_t bytes_total,
                               double seconds);

// The line that stands after a transfer:
// "Sent 132,020 bytes in 0:12 (10.8 KiB/s on average); no chunk sent again."
std::string FormatTransferSummary(std::int64_t bytes, double seconds, int chunks_resent);

// The text cut to `width` columns (0: no limit), its end replaced by "..." when cut.
std::string FitToWidth(const std::string& text, int width);

// The progress bar: on a terminal that takes escape sequences (in place), one line at the
// bottom redrawn in place, which can also hold the run's stage ("Waiting for ... 27 s
// left"); other output goes above it: Hide() before writing anything to the same
// terminal, Show() after. Otherwise a plain line at every tenth of the way.
class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  // Draws nothing at all when not enabled. `columns` tells the terminal's width (0 when
  // unknown); the drawn line stays a column short of it, so that it never wraps.
  ProgressBar(std::FILE* out, bool enabled, bool in_place = true, std::function<int()> columns = {})
      : out_(out), enabled_(enabled), in_place_(in_place), columns_(std::move(columns)) {}

  // Called with the plain line of every tenth of the way reached (and the start),
  // whether or not the bar is drawn, e.g. to keep them in a log file.
  void OnStep(std::function<void(const std::string&)> step) { step_ = std::move(step); }

  // The transfer begins: `blocks` blocks holding `bytes` bytes.
  void Start(int blocks, std::int64_t bytes);
  // Block `position` (from 1) is about to be sent, so position - 1 are done.
  void Position(int position);
  // Every block went out.
  void Complete();
  // Leaves the last line drawn standing and moves below it; the bar is done.
  void End();
  // Takes the line away without a trace; the bar is done.
  void Clear();
  // A stage's text in place of the bar (in place only; otherwise nothing is drawn).
  // `shorter`, when given, is drawn in its place where `text` does not fit the width (a
  // countdown keeps its seconds on a narrow terminal).
  void Status(const std::string& text, const std::string& shorter = {});

  void Hide();
  void Show();
  // The terminal's size changed: draw again at the new width.
  void Resized();

  // Whether a transfer was started since the last End() or Clear().
  bool Transferring() const { return active_ && status_.empty(); }
  // Seconds since Start().
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  void Draw(bool force);
  void Step();
  std::int64_t BytesDone() const;
  int Width() const;

  std::FILE* out_;
  bool enabled_;
  bool in_place_;
  std::function<int()> columns_;
  std::function<void(const std::string&)> step_;
  int tenths_reached_ = -1;  // tenths of the way stepped
  bool active_ = false;
  bool drawn_ = false;
  std::string status_;        // a stage's text in place of the bar, when not empty
  std::string short_status_;  // its shorter form, for a narrow terminal
  int blocks_ = 0;
  int done_ = 0;
  std::int64_t bytes_ = 0;
  Clock::time_point start_{};
  Clock::time_point last_draw_{};
};

}  // namespace zandrel::cli
