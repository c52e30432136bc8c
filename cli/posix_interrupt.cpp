// Interrupts on POSIX: SIGINT counts as Ctrl-C, SIGTERM and SIGHUP ask to end at once,
// SIGPIPE is ignored. The handlers count and wake the main thread's hand-over queue,
// which every wait of the main thread watches.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/handover.h"
#include "cli/interrupt.h"
#include "cli/posix_interrupt.h"

namespace zandrel::cli {
namespace {

HandOverQueue* g_queue = nullptr;  // the main thread's, taken before the handlers are set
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

// The main thread's wait ends at once, and its next look at the messages reads the
// counts.
void WakeMainThread() { g_queue->WakeFromSignalHandler(); }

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
  if (g_queue != nullptr) return;
  g_queue = &HandOverQueue::Main();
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

// The queue's own Drain takes the wake-ups back.
void Interrupts::Drain() {}

int Interrupts::Count() { return g_interrupts; }

bool Interrupts::EndNow() { return g_end_requested != 0 || g_interrupts >= 2; }

bool Interrupts::EndRequested() { return g_end_requested != 0; }

bool TakeWindowChanged() {
  if (g_window_changed == 0) return false;
  g_window_changed = 0;
  return true;
}

}  // namespace zandrel::cli
