#pragma once

// Small Windows pieces of the window: a font that is deleted with its owner, the screen
// resolution of a window (per-monitor where the system tells), sizes of texts.

#include <windows.h>

#include <string>
#include <string_view>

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

}  // namespace zandrel
