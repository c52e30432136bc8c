#pragma once

// The classic console's QuickEdit mode: while the user selects text with the mouse, every
// write to the console blocks until the selection ends. zandrel-cli writes its progress
// from the thread that answers the recorder, so one stray click would stall an upload
// until a key is pressed, and the recorder gives up meanwhile. QuickEdit is switched off
// for the run and the console's mode given back afterwards.

#include <windows.h>

namespace zandrel::cli {

// The two console calls it makes, replaceable by tests.
struct ConsoleModeCalls {
  BOOL(WINAPI* get)(HANDLE, LPDWORD) = GetConsoleMode;
  BOOL(WINAPI* set)(HANDLE, DWORD) = SetConsoleMode;
};

// Switches QuickEdit off on `input` (a console's input handle) when it is on, and gives
// the mode as it was back at its end. Does nothing on a handle that is no console.
class QuickEditOff {
 public:
  explicit QuickEditOff(HANDLE input, ConsoleModeCalls calls = {});
  ~QuickEditOff();
  QuickEditOff(const QuickEditOff&) = delete;
  QuickEditOff& operator=(const QuickEditOff&) = delete;

 private:
  HANDLE input_;
  ConsoleModeCalls calls_;
  bool changed_ = false;
  DWORD saved_ = 0;
};

}  // namespace zandrel::cli
