#pragma once

// Small Windows pieces of the window: a font that is deleted with its owner, the screen
// resolution of a window (per-monitor where the system tells), and the thread that
// wakes the main thread's message loops for the serial workers' hand-overs.

#include <windows.h>

#include <string>
#include <string_view>
#include <thread>

namespace zandrel {

// A GDI font, deleted when replaced or destroyed.
class WindowFont {
 public:
  WindowFont() = default;
  ~WindowFont() { Reset(); }
  WindowFont(const WindowFont&) = delete;
  WindowFont& operator=(const WindowFont&) = delete;

  // The family at a character height of px pixels (the em, not the cell), bold or not.
  void Create(std::string_view family, int px, bool bold);
  HFONT Get() const { return font_; }

 private:
  void Reset();
  HFONT font_ = nullptr;
};

// Asks for per-monitor DPI awareness where the manifest's request was not taken (systems
// that read only the older entry). Harmless when it is already set.
void RequestPerMonitorDpiAwareness();

// The pixels per inch of the screen the window is on (GetDpiForWindow where the system
// has it, else the screen's logical resolution).
unsigned WindowDpi(HWND window);

// The outer size of a window with that style whose client area is width by height at dpi.
SIZE OuterSize(int width, int height, DWORD style, DWORD ex_style, unsigned dpi);

// The size a one-line text takes in that font.
SIZE TextSize(HFONT font, const std::string& text);

// The text of a window (a control's caption, an edit field's contents).
std::string WindowText(HWND window);

// Serial workers hand their calls to the main thread through HandOverQueue::Main(), whose
// Ready() event is signalled while calls wait. The main loop and the engine's pumps wait
// on that event themselves (MsgWaitForMultipleObjects), but the modal loops of message
// boxes and of the file dialog only wait for messages: this thread turns the event into
// a message posted to the window, whose handler drains the queue and calls Acknowledge.
// One message per batch: the thread waits for the acknowledgement before it looks at the
// event again.
class HandOverWaker {
 public:
  HandOverWaker();
  ~HandOverWaker();  // stops and joins the thread
  HandOverWaker(const HandOverWaker&) = delete;
  HandOverWaker& operator=(const HandOverWaker&) = delete;

  void Start(HWND window, UINT message);
  void Acknowledge();

 private:
  void Watch(HWND window, UINT message);

  HANDLE stop_;
  HANDLE acknowledged_;
  std::thread thread_;
};

}  // namespace zandrel
