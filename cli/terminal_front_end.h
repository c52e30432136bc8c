#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "cli/progress_bar.h"
#include "engine/com_port_link.h"
#include "engine/engine.h"
#include "engine/front_end.h"

namespace zandrel::cli {

// The exit code of every run that stops short of its end without a failed protocol
// step (and of a failed step whose location is above 254).
inline constexpr int kStoppedShort = 255;

struct TerminalOptions {
  TransferSpeed speed = TransferSpeed::Normal;
  bool assume_yes = false;     // --yes: every question is answered OK
  bool can_ask = false;        // standard input is a terminal to ask on
  bool show_progress = false;  // standard error is a terminal to draw the bar on
  bool stdout_is_terminal = false;
};

// The engine's front end on a terminal: the log on standard output, line by line as the
// window's log holds it; the texts of message boxes on standard error; questions asked
// on the terminal; a progress bar on standard error; Ctrl-C as "Cancel".
class TerminalFrontEnd : public FrontEnd {
 public:
  TerminalFrontEnd(TerminalOptions options, ComPortLink& link);

  // The engine whose StopRequested Ctrl-C sets.
  void Attach(Engine& engine) { engine_ = &engine; }

  void AddLogLine(const std::string& line) override;
  void ClearLog() override;
  void ShowMessage(const std::string& text) override;
  DialogResult ShowInformation(const std::string& text, bool with_cancel) override;
  void ShowError(const std::string& text) override;
  TransferSpeed Speed() override { return options_.speed; }
  bool DebugModeChecked() override { return false; }
  void SetProgressMax(int max) override;
  void SetProgressPosition(int position) override;
  void ShowTurnOn() override;
  void HideTurnOn() override {}
  void ProcessMessages() override;
  void WaitForMessages(std::chrono::steady_clock::time_point deadline) override;
  // Finished completes the progress bar before the closing box; PortNotOpened adds a
  // hint on what to do about the failed open.
  void RunEnded(const RunOutcome& outcome) override;
  void CloseMainWindow() override;
  [[noreturn]] void EndProcess(int exit_code, EndReason reason) override;

  // The reminder the window shows when it opens, printed before an upload starts.
  void ShowPowerOffReminder();
  // A text of this program's own on standard error.
  void Note(const std::string& text);
  // After the engine's run returned: 0 when the engine said it finished, otherwise 255
  // with the reason on standard error (unless a box already told it). Closes the port.
  int Finish();
  // Leaves with the code: the progress bar ended, the port closed, the output flushed.
  [[noreturn]] void Exit(int exit_code);

 private:
  void Write(std::FILE* stream, const std::string& text);
  void Box(const std::string& text);
  void CheckInterrupts();
  void ShowPortOpenHint();
  DialogResult Ask();
  // One typed line, lower case; none when the input ended or Ctrl-C came first.
  std::optional<std::string> ReadAnswerLine();

  TerminalOptions options_;
  ComPortLink& link_;
  Engine* engine_ = nullptr;
  ProgressBar progress_;
  std::optional<RunOutcome> outcome_;  // how the engine said the run ended
  bool reason_shown_ = false;          // a box's text went to standard error
  bool cancel_noted_ = false;          // the note on the first Ctrl-C was written
};

}  // namespace zandrel::cli
