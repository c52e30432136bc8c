// The console on Windows. Standard input may be a console, a pipe or a file, and only a
// console's handle can be waited on (and it is signalled by mouse and focus events too),
// so a reader thread, started at the first look at the input, reads it into a buffer and
// signals an event while the buffer holds bytes or the input has ended.

#include <windows.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "base/handover.h"
#include "cli/console.h"
#include "cli/interrupt.h"
#include "cli/win32_interrupt.h"
#include "cli/win32_quick_edit.h"

namespace zandrel::cli {
namespace {

HANDLE StandardHandle(StandardStream stream) {
  switch (stream) {
    case StandardStream::Input:
      return GetStdHandle(STD_INPUT_HANDLE);
    case StandardStream::Output:
      return GetStdHandle(STD_OUTPUT_HANDLE);
    case StandardStream::Error:
      return GetStdHandle(STD_ERROR_HANDLE);
  }
  return nullptr;
}

class InputReader {
 public:
  static InputReader& Get() {
    // Never destroyed: the thread may still sit in a read when the process ends.
    static InputReader* reader = new InputReader;
    return *reader;
  }

  HANDLE Ready() const { return ready_; }

  // A byte, the end, or nothing yet.
  InputRead Take(char& byte) {
    std::lock_guard lock(mutex_);
    if (!bytes_.empty()) {
      byte = bytes_.front();
      bytes_.pop_front();
      if (bytes_.empty() && !ended_) ResetEvent(ready_);
      return InputRead::Byte;
    }
    return ended_ ? InputRead::Ended : InputRead::Interrupted;
  }

 private:
  InputReader() : ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    std::thread([this] { Read(); }).detach();
  }

  void Read() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const bool console = IsTerminal(StandardStream::Input);
    for (;;) {
      char buffer[256];
      DWORD got = 0;
      const int interrupts_before = Interrupts::Count();
      const BOOL ok = ReadFile(input, buffer, sizeof buffer, &got, nullptr);
      const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
      // A Ctrl-C cuts a console read short with nothing read (an error, or no bytes); it
      // is not the end of the input. The control handler runs on its own thread, so
      // give it a moment to count.
      if (console && got == 0) {
        if (error == ERROR_OPERATION_ABORTED) continue;
        Sleep(100);
        if (Interrupts::Count() != interrupts_before) continue;
      }
      std::lock_guard lock(mutex_);
      if (!ok || got == 0) {
        ended_ = true;
        SetEvent(ready_);
        return;
      }
      bytes_.insert(bytes_.end(), buffer, buffer + got);
      SetEvent(ready_);
    }
  }

  HANDLE ready_;
  std::mutex mutex_;
  std::deque<char> bytes_;
  bool ended_ = false;
};

// Milliseconds to the deadline, rounded up; INFINITE without one.
DWORD TimeoutFor(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return INFINITE;
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace

bool IsTerminal(StandardStream stream) {
  const HANDLE handle = StandardHandle(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  // NUL is a character device too, but has no console mode.
  DWORD mode = 0;
  return GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode) != 0;
}

ProgressStyle PrepareConsole() {
  SetConsoleOutputCP(CP_UTF8);
  // For the rest of the run; the mode goes back as the program ends (std::exit too).
  static const QuickEditOff kQuickEditOff(StandardHandle(StandardStream::Input));
  if (!IsTerminal(StandardStream::Error)) return ProgressStyle::None;
  const HANDLE error = StandardHandle(StandardStream::Error);
  DWORD mode = 0;
  // Consoles before Windows 10 do not take escape sequences: plain lines there.
  if (GetConsoleMode(error, &mode) &&
      SetConsoleMode(error, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    return ProgressStyle::InPlace;
  }
  return ProgressStyle::Lines;
}

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!IsTerminal(StandardStream::Error) || !GetConsoleScreenBufferInfo(StandardHandle(StandardStream::Error), &info)) {
    return 0;
  }
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// A console tells of a new size only through its input records, which the reader thread
// does not look at: the width is compared at every look instead (the bar is redrawn
// often enough for that).
bool TakeTerminalResized() {
  static int last_columns = -1;
  const int columns = TerminalColumns();
  const bool changed = last_columns >= 0 && columns != last_columns;
  last_columns = columns;
  return changed;
}

Woken WaitForEvents(Watch watch, std::optional<std::chrono::steady_clock::time_point> deadline) {
  HANDLE watched[3];
  DWORD count = 0;
  // The control handler wakes the hand-over queue. The input is left out when not
  // watched.
  watched[count++] = reinterpret_cast<HANDLE>(HandOverQueue::Main().Ready().Native());
  HANDLE input = nullptr;
  if (watch == Watch::EventsAndInput) watched[count++] = input = InputReader::Get().Ready();
  const DWORD r = WaitForMultipleObjects(count, watched, FALSE, TimeoutFor(deadline));
  if (r == WAIT_TIMEOUT || r == WAIT_FAILED) return Woken::Other;
  // Whatever else arrived, input that is ready is said.
  return input != nullptr && WaitForSingleObject(input, 0) == WAIT_OBJECT_0 ? Woken::InputReady : Woken::Other;
}

InputRead ReadInputByte(char& byte) {
  InputReader& reader = InputReader::Get();
  const HANDLE interrupt = InterruptEvent();
  const HANDLE watched[2] = {reader.Ready(), interrupt};
  for (;;) {
    const InputRead got = reader.Take(byte);
    if (got != InputRead::Interrupted) return got;
    const DWORD r = WaitForMultipleObjects(interrupt != nullptr ? 2 : 1, watched, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 + 1) return InputRead::Interrupted;
    if (r == WAIT_FAILED) return InputRead::Ended;
  }
}

}  // namespace zandrel::cli
