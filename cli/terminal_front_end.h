#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "cli/progress_bar.h"
#include "cli/run_log.h"
#include "engine/engine.h"
#include "engine/front_end.h"
#include "trace/trace_writer.h"

namespace zandrel::cli {

// The exit code of every run that stops short of its end without a failed protocol
// step (and of a failed step whose location is above 254).
inline constexpr int kStoppedShort = 255;
// The exit code of a wrong command line.
inline constexpr int kUsageError = 2;
// The exit code of a run that Ctrl-C ended (SIGINT's, as shells give it: 128 + 2).
inline constexpr int kCancelledByCtrlC = 130;

// What the front end runs, for the words it chooses.
enum class RunKind { Upload, CableTest, Check };

struct TerminalOptions {
  RunKind kind = RunKind::Upload;
  std::string port;  // the port the run uses, for its notes and hints
  TransferSpeed speed = TransferSpeed::Normal;
  bool assume_yes = false;        // --yes: every question is answered OK
  bool can_ask = false;           // standard input is a terminal to ask on
  bool show_progress = false;     // progress (and stages) on standard error
  bool progress_in_place = true;  // a terminal that takes escape sequences: one line redrawn
  bool stdout_is_terminal = false;
  bool stderr_is_terminal = false;  // texts are wrapped to its width
  bool show_log = false;            // the engine's log lines on standard output
  bool quiet = false;               // -q: errors, questions and the closing summary only
  RunLog* log = nullptr;            // --log: every line of the run, stamped
  // --trace: the bytes of the run, whose writer also takes its errors, its outcome and
  // its exit code, and is closed before the process ends.
  trace::TraceWriter* trace = nullptr;
};

// Thrown by TerminalFrontEnd::EndProcess once the engine's run is unwound: the command
// returns the exit code through TerminalFrontEnd::Ended, so the process never ends inside
// the engine's call.
struct RunEndsCommand {
  int exit_code;
};

// The engine's front end on a terminal. On standard error: the run's stages in a line or
// two each (the wait for the recorder and the progress bar drawn in place on a terminal,
// plain lines at every tenth of the way otherwise), the texts of message boxes, each error
// once, and a closing summary. On standard output: the engine's log, line by line as the
// window's log holds it, when asked for (-d 1 and above, and for the image check). The
// --log file gets all of it, stamped. Questions are asked on the terminal; Ctrl-C is
// "Cancel".
class TerminalFrontEnd : public FrontEnd {
 public:
  TerminalFrontEnd(TerminalOptions options, LinkPort& link);
  // Ends a trace that the run left open (it returned before Finish or an exit): its end
  // line and the exit code of a stop short of the end.
  ~TerminalFrontEnd();

  // The engine that Ctrl-C cancels, and whose files and port an immediate end releases.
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
  void HideTurnOn() override;
  // Kept for the note before the wait, the progress and the summary.
  void ImageChecked(const ImagePlan& plan) override { plan_ = plan; }
  void ProcessMessages() override;
  // Both wait on the hand-over queue, which Ctrl-C and the requests to end wake too
  // (Interrupts); the second also on the port's input.
  void WaitForMessages(std::chrono::steady_clock::time_point deadline) override;
  void WaitForMessagesOrInput(NativeWaitable port_ready, std::chrono::steady_clock::time_point deadline) override;
  // Finished replaces the progress bar by the summary; PortNotOpened adds a hint on what
  // to do about the failed open; a failed cable test says which byte came back wrong.
  void RunEnded(const RunOutcome& outcome) override;
  void WaitingForRecorder(int seconds_left) override;
  void ShowWarning(const std::string& text) override;
  void ByteWrong(const WrongByte& wrong) override;
  void ChunkResent(int location) override;
  void CloseMainWindow() override;
  // Throws RunEndsCommand with the command's exit code for the end the engine asks for.
  [[noreturn]] void EndProcess(int exit_code, EndReason reason) override;

  // The reminder the window shows when it opens, printed before an upload starts. On a
  // terminal without --yes it waits for Enter, so that the recorder is off before the
  // port opens; false when the user stopped there (Ctrl-C, "c", or the input ended).
  bool ShowPowerOffReminder();
  // A text of this program's own on standard error (left out under -q).
  void Note(const std::string& text);
  // A text that -q keeps: an error or a verdict.
  void Result(const std::string& text);
  // An error of this program's own (not one of the engine's texts): behind kErrorPrefix.
  void Error(const std::string& text);
  // After the engine's run returned: 0 when the engine said it finished, otherwise 255
  // with the reason on standard error (unless a box already told it). Closes the port.
  int Finish();
  // After the engine ended the run (RunEndsCommand): the progress bar ended, the port
  // closed, the trace ended and the output flushed; returns the exit code.
  int Ended(int exit_code);
  // Ends the process at once from inside a wait of the run (Ctrl-C twice, SIGTERM): the
  // engine's stack is not unwound, so its debug copy and port are released here first.
  [[noreturn]] void Exit(int exit_code);

 private:
  void Write(std::FILE* stream, const std::string& text);
  // A box's text: wrapped to the terminal, kept in the log.
  void Box(const std::string& text);
  // An error box waits until the run's outcome is known, which may say it better.
  void HoldError(const std::string& text);
  void ShowHeldError();
  void EndWaitStage(const std::string& how);
  void CheckInterrupts();
  void ShowPortOpenHint();
  void ShowUnexpectedBytes();
  void ShowCableTestFault(int location);
  // After a failed step: what to try next, by the kind of failure, and the trace to keep.
  void ShowNextSteps(int location);
  // A run that Ctrl-C ended: where it was, instead of the engine's error.
  void ShowCancelled(int location);
  // Where an error location is, in words: "block 9 of 25", "byte 20 of 273".
  std::string Place(int location) const;
  bool CtrlCPressed() const;
  void ShowImageSizes();
  void Record(const std::string& text);
  // The exit code into the trace, which is then written out and closed.
  void EndTrace(int exit_code);
  int WrapWidth() const;
  DialogResult Ask();
  // One typed line, lower case; none when the input ended or Ctrl-C came first.
  std::optional<std::string> ReadAnswerLine();

  TerminalOptions options_;
  LinkPort& link_;
  Engine* engine_ = nullptr;
  ProgressBar progress_;
  std::optional<ImagePlan> plan_;      // the image that passed its check
  std::optional<RunOutcome> outcome_;  // how the engine said the run ended
  std::optional<std::string> held_error_;
  std::optional<WrongByte> first_wrong_;  // the first wrong byte of the run
  // Wrong bytes that a strict wait passed over (it reads on for its byte, and a silence
  // may count as the 0 it wants), so that the run can still end well: how many, and the
  // first. A refused chunk is not one of them.
  int unexpected_bytes_ = 0;
  std::optional<WrongByte> first_unexpected_;
  int chunks_resent_ = 0;
  bool waiting_ = false;       // the wait for the recorder's first byte is on
  bool reason_shown_ = false;  // a box's text went to standard error
  bool cancel_noted_ = false;  // the note on the first Ctrl-C was written
  bool cancel_told_ = false;   // the summary of a cancelled run was written
  bool no_answer_ = false;     // the wait for the recorder's first byte ended in silence
};

}  // namespace zandrel::cli
