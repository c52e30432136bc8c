// The console on POSIX: isatty, ppoll on the hand-over queue's eventfd (which the signal
// handlers wake too) and standard input, and read(2) of standard input.

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "base/handover.h"
#include "base/posix_deadline.h"
#include "cli/console.h"
#include "cli/posix_interrupt.h"

namespace zandrel::cli {

bool IsTerminal(StandardStream stream) {
  switch (stream) {
    case StandardStream::Input:
      return isatty(STDIN_FILENO) != 0;
    case StandardStream::Output:
      return isatty(STDOUT_FILENO) != 0;
    case StandardStream::Error:
      return isatty(STDERR_FILENO) != 0;
  }
  return false;
}

// Terminals here take UTF-8 and escape sequences as they are.
ProgressStyle PrepareConsole() {
  return IsTerminal(StandardStream::Error) ? ProgressStyle::InPlace : ProgressStyle::None;
}

int TerminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool TakeTerminalResized() { return TakeWindowChanged(); }

Woken WaitForEvents(Watch watch, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The signal handlers wake the hand-over queue. poll skips standard input when it is
  // not watched (a negative descriptor).
  pollfd watched[2] = {
      {static_cast<int>(HandOverQueue::Main().Ready().Native()), POLLIN, 0},
      {watch == Watch::EventsAndInput ? STDIN_FILENO : -1, POLLIN, 0},
  };
  timespec time_left{};
  if (deadline) time_left = TimespecUntil(*deadline);
  // An interruption by a signal returns early, as the interface allows: the queue is
  // woken by then anyway.
  if (ppoll(watched, 2, deadline ? &time_left : nullptr, nullptr) <= 0) return Woken::Other;
  return (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? Woken::InputReady : Woken::Other;
}

InputRead ReadInputByte(char& byte) {
  const ssize_t got = read(STDIN_FILENO, &byte, 1);
  if (got == 1) return InputRead::Byte;
  if (got < 0 && errno == EINTR) return InputRead::Interrupted;
  return InputRead::Ended;
}

}  // namespace zandrel::cli
