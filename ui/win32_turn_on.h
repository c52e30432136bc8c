#pragma once

// "Turn on" (window class TTurnOnForm): tells the user to switch the recorder on while
// the upload waits for it. Not modal, a dialog frame without any window buttons; the
// upload shows it and hides it again.

#include <windows.h>

#include "ui/win32_window_handles.h"

namespace zandrel {

class TTurnOnForm {
 public:
  TTurnOnForm() = default;
  ~TTurnOnForm();
  TTurnOnForm(const TTurnOnForm&) = delete;
  TTurnOnForm& operator=(const TTurnOnForm&) = delete;

  // Creates the dialog hidden, owned by the main window (so it stays above it).
  void Create(HINSTANCE instance, HWND owner);
  // Shows it centred on the owner, laid out for the owner's screen.
  void Show();
  void Hide();
  HWND Handle() const { return window_; }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void Layout(unsigned dpi);

  HWND window_ = nullptr;
  HWND owner_ = nullptr;
  HWND label_ = nullptr;
  WindowFont font_;
  unsigned dpi_ = 0;
};

}  // namespace zandrel
