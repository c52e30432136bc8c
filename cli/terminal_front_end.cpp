#include "cli/terminal_front_end.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/handover.h"
#include "base/line_breaks.h"
#include "base/printable.h"
#include "base/utf8_path.h"
#include "cli/console.h"
#include "cli/interrupt.h"
#include "cli/port_info.h"
#include "cli/text.h"
#include "engine/front_end_texts.h"
#include "engine/protocol.h"
#include "engine/trace_port.h"

namespace zandrel::cli {
namespace {

constexpr const char* kWaitStage = "Waiting for the recorder to switch on...";
// The same for a narrow terminal, where the long one would lose its seconds.
constexpr const char* kShortWaitStage = "Waiting for recorder...";
constexpr const char* kPrompt = "Press Enter to continue, Ctrl-C to stop: ";
// Texts narrower than this are not wrapped: the terminal's width is not worth trusting.
constexpr int kNarrowestWrap = 20;

}  // namespace

TerminalFrontEnd::TerminalFrontEnd(TerminalOptions options, LinkPort& link)
    : options_(options),
      link_(link),
      progress_(stderr, options.show_progress && !options.quiet, options.progress_in_place,
                options.stderr_is_terminal ? std::function<int()>(TerminalColumns) : std::function<int()>()) {
  progress_.OnStep([this](const std::string& line) { Record(line); });
}

TerminalFrontEnd::~TerminalFrontEnd() { EndTrace(kStoppedShort); }

void TerminalFrontEnd::Record(const std::string& text) {
  if (options_.log != nullptr) options_.log->Write(text);
}

int TerminalFrontEnd::WrapWidth() const {
  if (!options_.stderr_is_terminal) return 0;
  const int columns = TerminalColumns();
  return columns >= kNarrowestWrap ? columns : 0;
}

void TerminalFrontEnd::Write(std::FILE* stream, const std::string& text) {
  // The bar stays the last line of the terminal: take it away, write, draw it again.
  const bool same_terminal = stream == stderr || options_.stdout_is_terminal;
  if (stream == stderr) ShowHeldError();
  if (same_terminal) progress_.Hide();
  // Names in the text (ports, images, files) may hold control characters.
  std::fputs(Printable(text).c_str(), stream);
  std::fflush(stream);
  if (same_terminal) progress_.Show();
}

void TerminalFrontEnd::Box(const std::string& text) {
  reason_shown_ = true;
  const std::string plain = WithPlainLineBreaks(text);
  Record(plain);
  Write(stderr, WrapText(plain, WrapWidth()) + "\n");
}

void TerminalFrontEnd::Note(const std::string& text) {
  Record(text);
  if (!options_.quiet) Write(stderr, WrapText(text, WrapWidth()) + "\n");
}

void TerminalFrontEnd::Result(const std::string& text) {
  Record(text);
  Write(stderr, WrapText(text, WrapWidth()) + "\n");
}

void TerminalFrontEnd::Error(const std::string& text) { Result(kErrorPrefix + text); }

bool TerminalFrontEnd::CtrlCPressed() const { return Interrupts::Count() > 0; }

void TerminalFrontEnd::AddLogLine(const std::string& line) {
  Record(line);
  if (options_.show_log) Write(stdout, line + "\n");
}

// The log is a stream here: what was written stays, and the run's lines follow.
void TerminalFrontEnd::ClearLog() {}

// A message or an error ends the transfer: the bar stays as it was, the text below it.
void TerminalFrontEnd::ShowMessage(const std::string& text) { HoldError(text); }

void TerminalFrontEnd::ShowError(const std::string& text) {
  if (options_.trace) options_.trace->Add(trace::Kind::Error, {}, text);
  HoldError(text);
}

void TerminalFrontEnd::HoldError(const std::string& text) {
  if (waiting_) {
    no_answer_ = !CtrlCPressed();
    EndWaitStage(no_answer_ ? "no answer." : "stopped.");
  }
  progress_.End();
  ShowHeldError();
  reason_shown_ = true;
  held_error_ = text;
}

void TerminalFrontEnd::ShowHeldError() {
  if (!held_error_) return;
  const std::string text = std::move(*held_error_);
  held_error_.reset();
  Box(text);
}

DialogResult TerminalFrontEnd::ShowInformation(const std::string& text, bool with_cancel) {
  // Under -q an upload's closing words give way to the summary; a question is shown
  // unless --yes answers it, and the cable test's closing words are its verdict.
  const bool answered_for_the_user = with_cancel && options_.assume_yes;
  if (options_.quiet ? (with_cancel ? !answered_for_the_user : options_.kind != RunKind::Upload) : true) {
    Box(text);
  } else {
    Record(WithPlainLineBreaks(text));
  }
  if (!with_cancel) return DialogResult::Ok;
  if (options_.assume_yes) {
    Note("OK (--yes)");
    return DialogResult::Ok;
  }
  if (!options_.can_ask) {
    Result("Cancel: no terminal to ask on, and no --yes.");
    return DialogResult::Cancel;
  }
  const DialogResult answer = Ask();
  Record(answer == DialogResult::Ok ? "Answered OK." : "Answered Cancel.");
  return answer;
}

DialogResult TerminalFrontEnd::Ask() {
  for (;;) {
    Write(stderr, kPrompt);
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
    // A Windows console ends each line with CR LF.
    if (typed == '\r') continue;
    if (typed == '\n') return line;
    line += static_cast<char>(std::tolower(static_cast<unsigned char>(typed)));
  }
}

void TerminalFrontEnd::SetProgressMax(int max) {
  const std::int64_t bytes =
      plan_ ? std::max<std::int64_t>(plan_->ContentSize(), 0) : std::int64_t{max} * protocol::kBlockSize;
  if (waiting_) EndWaitStage("it answered.");
  progress_.Start(max, bytes);
}

void TerminalFrontEnd::SetProgressPosition(int position) { progress_.Position(position); }

void TerminalFrontEnd::ShowTurnOn() {
  if (plan_) {
    Note("Image OK: " + GroupDigits(plan_->size) + " bytes, " + std::to_string(plan_->block_count) + " blocks; port " +
         options_.port + " open.");
  }
  // The one thing the user must do now: told under -q too.
  Result(std::string(kTurnOnText));
}

// The recorder's announcement came: the wait is over.
void TerminalFrontEnd::HideTurnOn() {
  if (waiting_) EndWaitStage("it answered.");
}

void TerminalFrontEnd::WaitingForRecorder(int seconds_left) {
  if (!waiting_) {
    waiting_ = true;
    // Where nothing is redrawn, the stage is told once.
    const std::string once = std::string(kWaitStage) + " (up to " + std::to_string(seconds_left) + " s)";
    Record(once);
    if (!options_.progress_in_place && !options_.quiet) Write(stderr, once + "\n");
  }
  const std::string left = " " + std::to_string(seconds_left) + " s left";
  progress_.Status(kWaitStage + left, kShortWaitStage + left);
}

void TerminalFrontEnd::EndWaitStage(const std::string& how) {
  waiting_ = false;
  const std::string line = std::string(kWaitStage) + " " + how;
  Record(line);
  if (options_.progress_in_place && options_.show_progress && !options_.quiet) {
    progress_.Status(line, std::string(kShortWaitStage) + " " + how);
    progress_.End();
  } else if (!options_.quiet) {
    Write(stderr, line + "\n");
  }
}

// Shown even under -q, as an error would be; the log line that came with it is in the log
// file already.
void TerminalFrontEnd::ShowWarning(const std::string& text) { Write(stderr, WrapText(text, WrapWidth()) + "\n"); }

void TerminalFrontEnd::ByteWrong(const WrongByte& wrong) {
  if (!first_wrong_) first_wrong_ = wrong;
  if (wrong.tolerated) return;
  ++unexpected_bytes_;
  if (!first_unexpected_) first_unexpected_ = wrong;
}

// A run that ended well although the recorder sent bytes it should not have: the exit
// code stays 0, but the user should know, and keep what shows it.
void TerminalFrontEnd::ShowUnexpectedBytes() {
  if (unexpected_bytes_ == 0 || !first_unexpected_) return;
  const std::string keep = options_.log != nullptr ? "Keep the log (" + options_.log->Path() + ")."
                                                   : "Keep this output (--log FILE keeps a log of the run).";
  Result("Warning: the recorder sent " + std::to_string(unexpected_bytes_) +
         (unexpected_bytes_ == 1 ? " unexpected byte" : " unexpected bytes") + ", the first at location " +
         std::to_string(first_unexpected_->location) + " (" + std::to_string(first_unexpected_->got) + " instead of " +
         std::to_string(first_unexpected_->wanted) + "); the upload went on past " +
         (unexpected_bytes_ == 1 ? "it. " : "them. ") + keep);
}

void TerminalFrontEnd::ChunkResent(int) { ++chunks_resent_; }

bool TerminalFrontEnd::ShowPowerOffReminder() {
  const std::string text(kPowerOffReminder);
  // --yes stands for a user who has seen to it; -q then keeps it out of the way.
  if (options_.assume_yes || !options_.can_ask) {
    if (options_.quiet && options_.assume_yes) {
      Record(text);
    } else {
      Result(text);
    }
    return true;
  }
  // On a terminal the user confirms it, so that "Now turn on" does not come in the same
  // instant.
  Result(text);
  const DialogResult answer = Ask();
  Record(answer == DialogResult::Ok ? "Answered OK." : "Answered Cancel.");
  return answer == DialogResult::Ok;
}

void TerminalFrontEnd::CheckInterrupts() {
  Interrupts::Drain();
  if (TakeTerminalResized()) progress_.Resized();
  if (Interrupts::EndNow()) {
    progress_.End();
    Result("Ended at once; the port is closed.");
    Exit(Interrupts::EndRequested() ? kStoppedShort : kCancelledByCtrlC);
  }
  if (Interrupts::Count() == 0) return;
  if (!cancel_noted_) {
    cancel_noted_ = true;
    Result("Cancel: the running wait gives up at its next look. Ctrl-C again ends at once.");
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

void TerminalFrontEnd::WaitForMessagesOrInput(NativeWaitable port_ready,
                                              std::chrono::steady_clock::time_point deadline) {
  WaitForWakeOrReady(HandOverQueue::Main().Ready(), port_ready, deadline);
  ProcessMessages();
}

void TerminalFrontEnd::RunEnded(const RunOutcome& outcome) {
  outcome_ = outcome;
  // A wait that Ctrl-C stopped fails as the recorder's silence would: the run was
  // cancelled there, and the trace says so.
  const bool cancelled = CtrlCPressed() && outcome.result != RunResult::Finished;
  if (options_.trace) {
    TraceOutcome(*options_.trace, cancelled ? RunOutcome{RunResult::Cancelled, outcome.location} : outcome);
  }
  switch (outcome.result) {
    case RunResult::Finished:
      // The run reached its end: the bar gives way to the transfer's summary.
      if (progress_.Transferring() || options_.kind == RunKind::Upload) {
        progress_.Complete();
        const double seconds = progress_.Seconds();
        progress_.Clear();
        if (plan_) Result(FormatTransferSummary(plan_->size, seconds, chunks_resent_));
      }
      ShowUnexpectedBytes();
      break;
    case RunResult::PortNotOpened:
      ShowPortOpenHint();
      break;
    case RunResult::Fatal:
      if (cancelled) {
        ShowCancelled(outcome.location);
        break;
      }
      ShowHeldError();
      if (options_.kind == RunKind::CableTest) ShowCableTestFault(outcome.location);
      ShowNextSteps(outcome.location);
      break;
    case RunResult::ImageRejected:
    case RunResult::ImageUnreadable:
    case RunResult::Cancelled:
      // A box tells why; the exit code comes from Finish() or EndProcess().
      break;
  }
  ShowHeldError();
}

// The bytes of the cable test come back in order, one location each: the first wrong one
// says what the line did to it.
// The wait for a byte that came back wrong reads on for it, so the run may fail further
// on: the first wrong byte is the one to tell.
// The error location of a cable test is the number of the byte waited for, so the line
// counts as the engine's error does, in decimal as it does.
void TerminalFrontEnd::ShowCableTestFault(int location) {
  if (CtrlCPressed()) return;
  const auto byte = [](int at) {
    return "byte " + std::to_string(at) + " of " + std::to_string(kCableTestByteCount) + " (error location " +
           std::to_string(at) + ")";
  };
  if (first_wrong_ && first_wrong_->location >= 1 && first_wrong_->location <= kCableTestByteCount) {
    std::string text = byte(first_wrong_->location) + " came back as " + std::to_string(first_wrong_->got) +
                       " instead of " + std::to_string(first_wrong_->wanted);
    // The wait reads on for the byte it wants and may end further on: say where.
    if (location != first_wrong_->location)
      text += "; the test read on past it and stopped at byte " + std::to_string(location);
    Result(text + "; check the cable and the loop-back plug.");
  } else if (location >= 1 && location <= kCableTestByteCount) {
    Result(byte(location) + " did not come back; check the cable and the loop-back plug.");
  }
}

std::string TerminalFrontEnd::Place(int location) const {
  if (options_.kind == RunKind::CableTest)
    return "byte " + std::to_string(location) + " of " + std::to_string(kCableTestByteCount);
  if (location < protocol::kRequestStep) return "the opening exchange";
  const int block = (location - protocol::kRequestStep) / protocol::kLocationsPerBlock + 1;
  if (plan_ && block > plan_->block_count) return "the completion";
  return "block " + std::to_string(block) + (plan_ ? " of " + std::to_string(plan_->block_count) : std::string());
}

void TerminalFrontEnd::ShowCancelled(int location) {
  // The engine's words for the stopped wait ("Error location 408.  ...") stay in the log.
  if (held_error_) Record(*held_error_);
  held_error_.reset();
  cancel_told_ = true;
  Result("Cancelled by Ctrl-C at error location " + std::to_string(location) + " (" + Place(location) +
         "); the port is closed.");
}

void TerminalFrontEnd::ShowNextSteps(int location) {
  if (options_.kind == RunKind::Upload) {
    if (link_.Lost()) {
      Result("What to try: plug the adapter in again, check that " + options_.port +
             " names it, and run again with the recorder switched off.");
    } else if (no_answer_) {
      Result("What to try: check the cable at both ends, and that " + options_.port +
             " is the port it is plugged in (zandrel-cli cable-test checks the port and the cable through a "
             "loop-back plug); switch the recorder off, then on again at the switch at the back when told to.");
    } else {
      Result("What to try: the recorder fell silent or refused at " + Place(location) +
             ": run again at a lower speed (--speed slow, then --speed very-slow), or through another serial "
             "adapter or cable.");
    }
  }
  if (options_.trace != nullptr) {
    Result("Keep the trace " + options_.trace->Path() + ": zandrel-cli decode " + options_.trace->Path() +
           " shows where and why the run stopped.");
  } else {
    Result(
        "Run again with --trace FILE and keep the file: zandrel-cli decode FILE shows where and why the run "
        "stopped.");
  }
}

void TerminalFrontEnd::ShowPortOpenHint() {
  const std::string& port = options_.port;
  if (port.empty()) return;
  const PortError& error = outcome_->port_error;
  if (error.code != 0 && ExaminePortOpenError(error.code, port).kind == PortOpenFailure::Kind::NotASerialPort) {
    // The system's words for it ("Inappropriate ioctl for device") say it badly.
    held_error_.reset();
    Record("Unable to open Serial port.  Reason " + error.text);
    Error(port + " is not a serial port.");
    return;
  }
  ShowHeldError();
  // The engine's text may name the holders of a busy port already.
  const std::string hint = PortOpenHint(error.code, port, error.text);
  if (!hint.empty()) Result(hint);
}

// An image whose header states another size than the file has: the two sizes, which
// the engine's "File size mismatch." leaves out.
void TerminalFrontEnd::ShowImageSizes() {
  if (engine_ == nullptr) return;
  const std::optional<std::string> image = FindImage(engine_->HdfFileName());
  if (!image) return;
  std::ifstream file(Utf8Path(*image), std::ios::binary);
  char header[protocol::kImagePrefix];
  if (!file.read(header, sizeof header)) return;
  std::int64_t content = 0;
  for (int at = protocol::kImagePrefix - 4; at < protocol::kImagePrefix; ++at)
    content = content * 256 + static_cast<unsigned char>(header[at]);
  std::error_code error;
  const auto size = std::filesystem::file_size(Utf8Path(*image), error);
  if (error) return;
  const std::int64_t stated = content + protocol::kImagePrefix;
  if (stated == static_cast<std::int64_t>(size)) return;
  ShowHeldError();
  Error(*image + ": its header states " + GroupDigits(content) + " bytes of content, an image of " +
        GroupDigits(stated) + " bytes, but the file has " + GroupDigits(static_cast<std::int64_t>(size)) + " bytes" +
        (stated > static_cast<std::int64_t>(size) ? " (cut short?)." : "."));
}

// There is no window to close: the command ends when the run returns.
void TerminalFrontEnd::CloseMainWindow() {}

void TerminalFrontEnd::EndProcess(int exit_code, EndReason reason) {
  if (CtrlCPressed()) throw RunEndsCommand{kCancelledByCtrlC};
  if (reason == EndReason::ImageRejected) ShowImageSizes();
  // The window ends with 0 when the image is rejected; a script needs 0 to mean done.
  throw RunEndsCommand{reason == EndReason::FatalError ? exit_code : kStoppedShort};
}

int TerminalFrontEnd::Finish() {
  ShowHeldError();
  progress_.End();
  link_.Close();
  if (outcome_ && outcome_->result == RunResult::Finished) {
    EndTrace(0);
    return 0;
  }
  if (CtrlCPressed()) {
    if (!cancel_told_) Result("Cancelled by Ctrl-C; the port is closed.");
    EndTrace(kCancelledByCtrlC);
    return kCancelledByCtrlC;
  }
  // Every question is a box, so a Cancel is told already.
  if (!reason_shown_) Result("The run stopped before its end; the log tells where.");
  EndTrace(kStoppedShort);
  return kStoppedShort;
}

void TerminalFrontEnd::EndTrace(int exit_code) {
  if (!options_.trace) return;
  // A run ended before the engine told how (a request to end at once, SIGTERM or SIGHUP)
  // was stopped short of its end: the trace says so, as it says every other end.
  if (!outcome_) TraceOutcome(*options_.trace, RunOutcome{RunResult::Cancelled});
  options_.trace->Add(trace::Kind::Exit, {}, {}, exit_code);
  if (!options_.trace->Close())
    Error("could not write all of the trace " + options_.trace->Path() + "; it may end early.");
  options_.trace = nullptr;
}

int TerminalFrontEnd::Ended(int exit_code) {
  ShowHeldError();
  progress_.End();
  link_.Close();
  EndTrace(exit_code);
  std::fflush(stdout);
  std::fflush(stderr);
  return exit_code;
}

void TerminalFrontEnd::Exit(int exit_code) {
  ShowHeldError();
  progress_.End();
  // std::exit unwinds no stack: write out the debug copy and free the port here, the one
  // place on the command line's way out that does (a failed step has the engine do it).
  if (engine_) engine_->ReleaseForExit();
  std::exit(Ended(exit_code));
}

}  // namespace zandrel::cli
