#include "cli/terminal_front_end.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/handover.h"
#include "base/line_breaks.h"
#include "cli/console.h"
#include "cli/interrupt.h"
#include "cli/port_info.h"

namespace zandrel::cli {
namespace {

constexpr const char* kPowerOffReminder = "Please ensure that the Humax is turned off using the switch at the back";
constexpr const char* kTurnOnText = "Now turn on the Humax using the switch at the back.";

}  // namespace

TerminalFrontEnd::TerminalFrontEnd(TerminalOptions options, ComPortLink& link)
    : options_(options), link_(link), progress_(stderr, options.show_progress) {}

void TerminalFrontEnd::Write(std::FILE* stream, const std::string& text) {
  // The bar stays the last line of the terminal: take it away, write, draw it again.
  const bool same_terminal = stream == stderr || options_.stdout_is_terminal;
  if (same_terminal) progress_.Hide();
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
  if (same_terminal) progress_.Show();
}

void TerminalFrontEnd::Box(const std::string& text) {
  reason_shown_ = true;
  Write(stderr, WithPlainLineBreaks(text) + "\n");
}

void TerminalFrontEnd::Note(const std::string& text) { Write(stderr, text + "\n"); }

void TerminalFrontEnd::AddLogLine(const std::string& line) { Write(stdout, line + "\n"); }

// The log is a stream here: what was written stays, and the run's lines follow.
void TerminalFrontEnd::ClearLog() {}

// A message or an error ends the transfer: the bar stays as it was, the text below it.
void TerminalFrontEnd::ShowMessage(const std::string& text) {
  progress_.End();
  Box(text);
}

void TerminalFrontEnd::ShowError(const std::string& text) {
  progress_.End();
  Box(text);
}

DialogResult TerminalFrontEnd::ShowInformation(const std::string& text, bool with_cancel) {
  Box(text);
  if (!with_cancel) return DialogResult::Ok;
  if (options_.assume_yes) {
    Note("OK (--yes)");
    return DialogResult::Ok;
  }
  if (!options_.can_ask) {
    Note("Cancel: no terminal to ask on, and no --yes.");
    return DialogResult::Cancel;
  }
  return Ask();
}

DialogResult TerminalFrontEnd::Ask() {
  for (;;) {
    Write(stderr, "OK or Cancel? [O/c] ");
    std::optional<std::string> line = ReadAnswerLine();
    if (!line) {
      Write(stderr, "\n");
      return DialogResult::Cancel;
    }
    std::string& answer = *line;
    std::erase_if(answer, [](char letter) { return std::isspace(static_cast<unsigned char>(letter)); });
    if (answer.empty() || answer == "o" || answer == "ok" || answer == "y" || answer == "yes") {
      return DialogResult::Ok;
    }
    if (answer == "c" || answer == "cancel" || answer == "n" || answer == "no") return DialogResult::Cancel;
  }
}

std::optional<std::string> TerminalFrontEnd::ReadAnswerLine() {
  std::string line;
  for (;;) {
    const Woken woken = WaitForEvents(Watch::EventsAndInput);
    // A box keeps the messages flowing while it waits for its answer.
    ProcessMessages();
    if (Interrupts::Count() > 0) return std::nullopt;
    if (woken != Woken::InputReady) continue;
    char typed = 0;
    switch (ReadInputByte(typed)) {
      case InputRead::Interrupted:
        continue;
      case InputRead::Ended:
        return std::nullopt;
      case InputRead::Byte:
        break;
    }
    if (typed == '\n') return line;
    line += static_cast<char>(std::tolower(static_cast<unsigned char>(typed)));
  }
}

void TerminalFrontEnd::SetProgressMax(int max) {
  const std::int64_t bytes =
      engine_ != nullptr ? std::max<std::int64_t>(engine_->HdfFileSize - 20, 0) : std::int64_t{max} * 4096;
  progress_.Start(max, bytes);
}

void TerminalFrontEnd::SetProgressPosition(int position) { progress_.Position(position); }

void TerminalFrontEnd::ShowTurnOn() { Note(kTurnOnText); }

void TerminalFrontEnd::ShowPowerOffReminder() { Note(kPowerOffReminder); }

void TerminalFrontEnd::CheckInterrupts() {
  Interrupts::Drain();
  if (Interrupts::EndNow()) {
    progress_.End();
    Note("Ended at once; the port is closed.");
    Exit(kStoppedShort);
  }
  if (Interrupts::Count() == 0) return;
  if (!cancel_noted_) {
    cancel_noted_ = true;
    Note("Cancel: the running wait gives up at its next look. Ctrl-C again ends at once.");
  }
  // Set at every look: a run that starts after the Ctrl-C clears the flag first.
  if (engine_ != nullptr) engine_->CancelRequested();
}

void TerminalFrontEnd::ProcessMessages() {
  HandOverQueue::Main().Drain();
  CheckInterrupts();
}

void TerminalFrontEnd::WaitForMessages(std::chrono::steady_clock::time_point deadline) {
  WaitForEvents(Watch::Events, deadline);
  ProcessMessages();
}

void TerminalFrontEnd::RunEnded(const RunOutcome& outcome) {
  outcome_ = outcome;
  switch (outcome.result) {
    case RunResult::Finished:
      // The run reached its end: an upload's bar stands full above the closing box.
      progress_.Complete();
      progress_.End();
      break;
    case RunResult::PortNotOpened:
      ShowPortOpenHint();
      break;
    case RunResult::ImageRejected:
    case RunResult::ImageUnreadable:
    case RunResult::Cancelled:
    case RunResult::Fatal:
      // A box already tells why; the exit code comes from Finish() or EndProcess().
      break;
  }
}

void TerminalFrontEnd::ShowPortOpenHint() {
  if (engine_ == nullptr) return;
  // The engine's text may name the holders of a busy port already.
  const std::string hint =
      PortOpenHint(outcome_->port_error.code, engine_->SerialPortName, outcome_->port_error.reason);
  if (!hint.empty()) Note(hint);
}

// There is no window to close: the command ends when the run returns.
void TerminalFrontEnd::CloseMainWindow() {}

void TerminalFrontEnd::EndProcess(int exit_code, EndReason reason) {
  // The window ends with 0 when the image is rejected; a script needs 0 to mean done.
  Exit(reason == EndReason::FatalError ? exit_code : kStoppedShort);
}

int TerminalFrontEnd::Finish() {
  progress_.End();
  link_.Close();
  if (outcome_ && outcome_->result == RunResult::Finished) return 0;
  // Every question is a box, so a Cancel is told already.
  if (!reason_shown_) {
    if (Interrupts::Count() > 0) {
      Note("Stopped by Ctrl-C.");
    } else {
      Note("The run stopped before its end; the log above tells where.");
    }
  }
  return kStoppedShort;
}

void TerminalFrontEnd::Exit(int exit_code) {
  progress_.End();
  // std::exit unwinds no stack: write out the debug copy and free the port here.
  if (engine_) engine_->ReleaseForExit();
  link_.Close();
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit_code);
}

}  // namespace zandrel::cli
