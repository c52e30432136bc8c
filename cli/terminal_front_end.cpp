#include "cli/terminal_front_end.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/handover.h"
#include "base/line_breaks.h"
#include "cli/interrupt.h"
#include "cli/port_info.h"

namespace zandrel::cli {
namespace {

constexpr const char* kPowerOffReminder = "Please ensure that the Humax is turned off using the switch at the back";
constexpr const char* kTurnOnText = "Now turn on the Humax using the switch at the back.";
// The closing boxes of a run that reached its end; nothing else is shown without a
// Cancel button.
constexpr const char* kUploadFinished = "Data transfer finished.";
constexpr const char* kCableTestPassed = "The serial port and cable appear to be working.";
constexpr const char* kOpenFailed = "Unable to open Serial port.";


timespec TimeLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left < std::chrono::steady_clock::duration::zero()) left = {};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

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
  told_ = true;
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
  if (text.starts_with(kOpenFailed) && engine_ != nullptr) {
    // The engine's text may name the holders of a busy port already.
    const std::string hint =
        PortOpenHint(link_.ComPort.LastOpenError(), engine_->SerialPortName, link_.LastOpenErrorText());
    if (!hint.empty()) Note(hint);
  }
}

DialogResult TerminalFrontEnd::ShowInformation(const std::string& text, bool with_cancel) {
  if (!with_cancel) {
    if (text.starts_with(kUploadFinished) || text == kCableTestPassed) {
      completed_ = true;
      progress_.Complete();
      progress_.End();
    }
    Box(text);
    return DialogResult::Ok;
  }
  Box(text);
  if (options_.assume_yes) {
    Note("OK (--yes)");
    return DialogResult::Ok;
  }
  if (!options_.can_ask) {
    Note("Cancel: no terminal to ask on, and no --yes.");
    cancelled_ = true;
    return DialogResult::Cancel;
  }
  const DialogResult answer = Ask();
  if (answer == DialogResult::Cancel) cancelled_ = true;
  return answer;
}

DialogResult TerminalFrontEnd::Ask() {
  for (;;) {
    Write(stderr, "OK or Cancel? [O/c] ");
    std::string answer;
    for (;;) {
      pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0},
                       {HandOverQueue::Main().NotifyFd(), POLLIN, 0},
                       {Interrupts::Fd(), POLLIN, 0}};
      ppoll(fds, 3, nullptr, nullptr);
      // A box keeps the messages flowing while it waits for its answer.
      ProcessMessages();
      if (Interrupts::Count() > 0) {
        Write(stderr, "\n");
        return DialogResult::Cancel;
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char c = 0;
      const ssize_t n = read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Write(stderr, "\n");
        return DialogResult::Cancel;
      }
      if (c == '\n') break;
      answer += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::erase_if(answer, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    if (answer.empty() || answer == "o" || answer == "ok" || answer == "y" || answer == "yes") {
      return DialogResult::Ok;
    }
    if (answer == "c" || answer == "cancel" || answer == "n" || answer == "no") return DialogResult::Cancel;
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
  if (!stop_noted_) {
    stop_noted_ = true;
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
  pollfd fds[2] = {{HandOverQueue::Main().NotifyFd(), POLLIN, 0}, {Interrupts::Fd(), POLLIN, 0}};
  const timespec left = TimeLeft(deadline);
  // Without handlers installed (the image check) the second entry is skipped.
  ppoll(fds, Interrupts::Fd() >= 0 ? 2 : 1, &left, nullptr);
  ProcessMessages();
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
  if (completed_) return 0;
  if (!told_) {
    if (Interrupts::Count() > 0) {
      Note("Stopped by Ctrl-C.");
    } else if (cancelled_) {
      Note("Cancelled.");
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
