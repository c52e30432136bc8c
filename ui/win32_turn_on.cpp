/*
 * Runs a small owned popup that is created once, hidden, and then only shown and hidden. Create
 * registers the class, makes the window and its label at placeholder sizes and calls Layout for
 * the real ones. Show calls Layout again before it centres the window, so a change of the owner's
 * resolution is picked up there. Create must come before Show or Hide.
 */
#include "ui/win32_turn_on.h"

#include <algorithm>
#include <string>

#include "ui/form_design.h"
#include "ui/win32_control_ids.h"

namespace zandrel {

namespace {

// A dialog frame with a caption bar and no system menu: no close box, no other buttons.
constexpr DWORD kStyle = WS_POPUP | WS_CAPTION | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_DLGMODALFRAME;

}  // namespace

TTurnOnForm::~TTurnOnForm() {
  if (window_ != nullptr) DestroyWindow(window_);
}

LRESULT CALLBACK TTurnOnForm::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Alt+F4 and other close requests leave it up: the upload hides it when the recorder
  // answers.
  if (message == WM_CLOSE) return 0;
  return DefWindowProcA(window, message, wparam, lparam);
}

void TTurnOnForm::Create(HINSTANCE instance, HWND owner) {
  WNDCLASSEXA window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &TTurnOnForm::WindowProc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursor(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = win32_ids::kTurnOnClass;
  RegisterClassExA(&window_class);

  owner_ = owner;
  const std::string caption(design::kTurnOnCaption);
  // Without WS_VISIBLE the window stays hidden until Show.
  window_ = CreateWindowExA(kExStyle, win32_ids::kTurnOnClass, caption.c_str(), kStyle, 0, 0, 100, 100, owner, nullptr,
                            instance, nullptr);
  const std::string text(design::kTurnOnLabel.caption);
  label_ =
      CreateWindowExA(0, "STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0, 0, 10, 10, window_,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(win32_ids::kTurnOnLabel)), instance, nullptr);
  Layout(WindowDpi(owner));
}

void TTurnOnForm::Layout(unsigned dpi) {
  // dpi_ starts at 0 and WindowDpi never returns 0, so the first call always lays out; later ones
  // do work only when the resolution has changed.
  if (dpi == dpi_) return;
  dpi_ = dpi;
  auto scale = [dpi](int px) { return design::Scale(px, static_cast<int>(dpi)); };
  const design::Control& label = design::kTurnOnLabel;
  font_.Create(label.font.family, scale(label.font.px), label.font.bold);
  SendMessageA(label_, WM_SETFONT, reinterpret_cast<WPARAM>(font_.Get()), FALSE);
  // Grows to its text, as the forms' labels do.
  const SIZE text = TextSize(font_.Get(), std::string(label.caption));
  // The larger of design and text size wins: a scaled width of 100 with a text of 130 gives 130,
  // with a text of 80 it stays 100.
  MoveWindow(label_, scale(label.left), scale(label.top), std::max(scale(label.width), static_cast<int>(text.cx)),
             std::max(scale(label.height), static_cast<int>(text.cy)), FALSE);
  const SIZE outer =
      OuterSize(scale(design::kTurnOnClientWidth), scale(design::kTurnOnClientHeight), kStyle, kExStyle, dpi);
  SetWindowPos(window_, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TTurnOnForm::Show() {
  // Must precede the measuring below, as it can change the dialog's size.
  Layout(WindowDpi(owner_));
  RECT owner{};
  RECT self{};
  GetWindowRect(owner_, &owner);
  GetWindowRect(window_, &self);
  const int width = self.right - self.left;
  const int height = self.bottom - self.top;
  // An owner from 100 to 900 and a dialog 300 wide give (1000 - 300) / 2 = 350, which leaves 250
  // on either side.
  const int left = (owner.left + owner.right - width) / 2;
  const int top = (owner.top + owner.bottom - height) / 2;
  SetWindowPos(window_, HWND_TOP, left, top, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
  UpdateWindow(window_);
}

void TTurnOnForm::Hide() { ShowWindow(window_, SW_HIDE); }

}  // namespace zandrel
