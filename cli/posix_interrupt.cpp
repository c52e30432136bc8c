// Interrupts on POSIX: SIGINT counts as Ctrl-C, SIGTERM and SIGHUP ask to end at once,
// SIGPIPE is ignored. The handlers count and write one byte into a pipe that the
// console wait watches.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/interrupt.h"
#include "cli/posix_interrupt.h"
#include "cli/text.h"

namespace zandrel::cli {
namespace {

int g_signal_pipe[2] = {-1, -1};
volatile sig_atomic_t g_interrupts = 0;
volatile sig_atomic_t g_end_requested = 0;
volatile sig_atomic_t g_window_changed = 0;
// The codes of a stop short of the end, as the front end's own exit gives them: after a
// request to end, and after Ctrl-C alone (SIGINT's code, as shells give it).
constexpr int kEndedByWatchdog = 255;
constexpr int kEndedByCtrlC = 130;

// The last resort after a request to end at once: the main thread closes the port and
// ends the process at its next look at the signals, but it may be stuck where it does not
// look (a write to a full pipe, say, which the handlers restart).
void OnWatchdog(int) { _exit(g_end_requested != 0 ? kEndedByWatchdog : kEndedByCtrlC); }

void WakeMainThread() {
  const char byte = 1;
  // A full pipe already wakes the main thread; nothing is lost by a failed write.
  [[maybe_unused]] ssize_t written = write(g_signal_pipe[1], &byte, 1);
}

// The terminal's new size is read when the line is drawn again; the wake-up has it
// drawn at once.
void OnWindowChange(int) {
  const int saved_errno = errno;
  g_window_changed = 1;
  WakeMainThread();
  errno = saved_errno;
}

void OnSignal(int signal_number) {
  const int saved_errno = errno;
  if (signal_number == SIGINT) {
    g_interrupts = g_interrupts + 1;
  } else {
    g_end_requested = 1;
  }
  if (g_end_requested != 0 || g_interrupts >= 2) alarm(1);
  WakeMainThread();
  errno = saved_errno;
}

}  // namespace

void Interrupts::Install() {
  if (g_signal_pipe[0] >= 0) return;
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror((std::string(kErrorPrefix) + "pipe").c_str());
    std::exit(255);
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  struct sigaction watchdog {};
  watchdog.sa_handler = OnWatchdog;
  sigemptyset(&watchdog.sa_mask);
  sigaction(SIGALRM, &watchdog, nullptr);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction window_change {};
  window_change.sa_handler = OnWindowChange;
  sigemptyset(&window_change.sa_mask);
  window_change.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &window_change, nullptr);
}

void Interrupts::Drain() {
  if (g_signal_pipe[0] < 0) return;
  char buffer[64];
  while (read(g_signal_pipe[0], buffer, sizeof buffer) > 0) {
  }
}

int Interrupts::Count() { return g_interrupts; }

bool Interrupts::EndNow() { return g_end_requested != 0 || g_interrupts >= 2; }

bool Interrupts::EndRequested() { return g_end_requested != 0; }

int SignalPipeReadEnd() { return g_signal_pipe[0]; }

bool TakeWindowChanged() {
  if (g_window_changed == 0) return false;
  g_window_changed = 0;
  return true;
}

}  // namespace zandrel::cli
