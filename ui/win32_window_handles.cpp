#include "ui/win32_window_handles.h"

#include <algorithm>
#include <string>

namespace zandrel {

namespace {

// Functions of newer systems (Windows 10 1607 and later), looked up at run time so that
// the program still starts where they are missing.
template <typename Fn>
Fn User32Function(const char* name) {
  HMODULE user32 = GetModuleHandleA("user32.dll");
  return user32 ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(user32, name))) : nullptr;
}

}  // namespace

void WindowFont::Create(std::string_view family, int px, bool bold) {
  Reset();
  LOGFONTA font{};
  font.lfHeight = -px;  // negative: the character height, as the forms give it
  font.lfWeight = bold ? FW_BOLD : FW_NORMAL;
  font.lfCharSet = DEFAULT_CHARSET;
  font.lfQuality = DEFAULT_QUALITY;
  // One byte stays free for the closing zero, which the zeroed structure already holds; a longer
  // family name is cut.
  const std::size_t length = std::min(family.size(), sizeof font.lfFaceName - 1);
  family.copy(font.lfFaceName, length);
  font_ = CreateFontIndirectA(&font);
}

void WindowFont::Reset() {
  if (font_ != nullptr) DeleteObject(font_);
  font_ = nullptr;
}

void RequestPerMonitorDpiAwareness() {
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  if (auto set_context = User32Function<SetContextFn>("SetProcessDpiAwarenessContext")) {
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, else the first version.
    if (!set_context(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4))))
      set_context(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-3)));
  }
}

unsigned WindowDpi(HWND window) {
  using GetDpiFn = UINT(WINAPI*)(HWND);
  if (auto get_dpi = User32Function<GetDpiFn>("GetDpiForWindow")) {
    // A result of 0 means the window was not valid, and the screen's resolution is used instead.
    if (const UINT dpi = get_dpi(window); dpi != 0) return dpi;
  }
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<unsigned>(dpi) : 96;
}

SIZE OuterSize(int width, int height, DWORD style, DWORD ex_style, unsigned dpi) {
  // The adjustment moves the edges outwards from the client area: left -8 and right 308 for a
  // width of 300 give 316.
  RECT rect{0, 0, width, height};
  using AdjustFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  if (auto adjust = User32Function<AdjustFn>("AdjustWindowRectExForDpi"))
    adjust(&rect, style, FALSE, ex_style, dpi);
  else
    AdjustWindowRectEx(&rect, style, FALSE, ex_style);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

SIZE TextSize(HFONT font, const std::string& text) {
  HDC screen = GetDC(nullptr);
  HGDIOBJ old = SelectObject(screen, font);
  RECT rect{0, 0, 0, 0};
  // An empty text is measured as a space, so it still has a line's height; its width is returned
  // as 0.
  DrawTextA(screen, text.empty() ? " " : text.c_str(), -1, &rect, DT_CALCRECT | DT_NOPREFIX | DT_SINGLELINE);
  SelectObject(screen, old);
  ReleaseDC(nullptr, screen);
  return SIZE{text.empty() ? 0 : rect.right - rect.left, rect.bottom - rect.top};
}

std::string WindowText(HWND window) {
  // One more for the closing zero GetWindowTextA writes; the resize then cuts to the characters
  // copied.
  std::string text(static_cast<std::size_t>(GetWindowTextLengthA(window)) + 1, '\0');
  text.resize(static_cast<std::size_t>(GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

}  // namespace zandrel
