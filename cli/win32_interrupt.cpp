// Interrupts on Windows: the console's control handler. Ctrl-C counts as Ctrl-C;
// Ctrl-Break, the console window closing, log-off and shut-down ask to end at once. The
// handler counts, wakes the main thread's hand-over queue (which every wait of the main
// thread watches) and signals an event that a read of the console watches. The system
// runs the handler on a thread of its own, so the handler can also be the watchdog.

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/handover.h"
#include "cli/interrupt.h"
#include "cli/text.h"
#include "cli/win32_interrupt.h"

namespace zandrel::cli {
namespace {

HANDLE g_event = nullptr;
std::atomic<int> g_interrupts{0};
std::atomic<bool> g_end_requested{false};
// The codes of a stop short of the end, as the front end's own exit gives them: after a
// request to end, and after Ctrl-C alone (130, as after SIGINT elsewhere).
constexpr UINT kEndedByWatchdog = 255;
constexpr UINT kEndedByCtrlC = 130;

BOOL WINAPI OnControl(DWORD type) {
  if (type == CTRL_C_EVENT) {
    ++g_interrupts;
  } else {
    g_end_requested = true;
  }
  SetEvent(g_event);
  HandOverQueue::Main().Wake();
  if (Interrupts::EndNow()) {
    // The main thread closes the port and ends the process at its next look at the
    // counts, but it may be stuck where it does not look. Ending the process ends this
    // wait too. (After a close, log-off or shut-down the system would end the process
    // as soon as the handler returns, so waiting here gives the main thread its second
    // for those as well.)
    Sleep(1000);
    TerminateProcess(GetCurrentProcess(), g_end_requested ? kEndedByWatchdog : kEndedByCtrlC);
  }
  return TRUE;
}

}  // namespace

void Interrupts::Install() {
  if (g_event != nullptr) return;
  g_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_event == nullptr || !SetConsoleCtrlHandler(OnControl, TRUE)) {
    std::fprintf(stderr, "%scannot install the Ctrl-C handler (error %lu)\n", kErrorPrefix, GetLastError());
    std::exit(255);
  }
}

void Interrupts::Drain() {
  if (g_event != nullptr) ResetEvent(g_event);
}

int Interrupts::Count() { return g_interrupts; }

bool Interrupts::EndNow() { return g_end_requested || g_interrupts >= 2; }

bool Interrupts::EndRequested() { return g_end_requested; }

HANDLE InterruptEvent() { return g_event; }

}  // namespace zandrel::cli
