#pragma once

// The Windows window: the main window ZandrelMain (window class TZandrelMain) with the
// controls of the shared design table, drawn with the system's own controls, and the
// "Turn on" dialog. Its presenter runs the handlers and shows the engine; the window owns
// the port, the presenter and the engine. The window lives on the main thread, in the
// message loop of Run and the modal loops it enters; an upload or a cable test runs on a
// thread of its own, whose calls to the window are sent here (CallOnWindowThread).

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/com_port_link.h"
#include "ui/form_design.h"
#include "ui/main_presenter.h"
#include "ui/main_view.h"
#include "ui/win32_turn_on.h"
#include "ui/win32_window_handles.h"

namespace zandrel {

class TZandrelMain : public MainView {
 public:
  // args: the command line without the program's name. Creates the window and its
  // controls hidden and runs FormCreate; an unknown option shows the usage message and
  // ends the process before the constructor returns.
  TZandrelMain(HINSTANCE instance, const std::vector<std::string>& args);
  ~TZandrelMain() override;
  TZandrelMain(const TZandrelMain&) = delete;
  TZandrelMain& operator=(const TZandrelMain&) = delete;

  // Shows the window centred on its monitor's work area and runs the message loop until
  // the window has closed; returns the exit code (0).
  int Run(int show_command);

  // ---- MainView ------------------------------------------------------------------------
  void SetText(std::string_view control, const std::string& text) override;
  void SetEnabled(std::string_view control, bool enabled) override;
  bool IsChecked(std::string_view control) override;
  void FitLabels() override;
  bool LogEmpty() override;
  void AppendToLog(const std::string& text) override;
  void ClearLogText() override;
  void SetProgressRange(int max) override;
  void SetProgressPosition(int position) override;
  void ShowPorts(const std::vector<std::string>& ports) override;
  int SelectedPort() override;
  std::optional<ChosenFile> RunOpenDialog() override;
  DialogResult ShowBox(BoxKind kind, const std::string& text, bool with_cancel) override;
  void ShowTurnOn() override;
  void HideTurnOn() override;
  bool WindowShown() override;
  void CloseWindow() override;
  void CallOnWindowThread(const std::function<void()>& call) override;
  void PostToWindowThread(std::function<void()> call) override;
  void ProcessMessages() override;
  void WaitForMessages(std::chrono::milliseconds longest) override;

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  // ---- Setting up ------------------------------------------------------------------
  void CreateControls();
  // Places and sizes the window's client area and every control at `dpi`, with fonts
  // of that size; again whenever the window moves to a screen of another resolution.
  void Layout(unsigned dpi);
  // Tab order: the listed controls first, in order, by their place in the z-order.
  void ApplyTabOrder();

  // ---- Handlers --------------------------------------------------------------------
  void OnCommand(int id, int notification);
  // Typing into the port box never names a port: the entry selection is dropped.
  void SerialPortTextEdited();
  // Before an upload: an FTDI port whose latency timer makes the upload several times
  // slower is named, with the cost, and the user may have it set to 1 ms.
  void OfferLatencyFix();
  // Windows said a device came or went: the port list is made again a moment later,
  // once the burst of such notices is over (MainPresenter::DevicesChanged: not while an
  // upload or a cable test runs, then once it has ended).
  void DevicesChanged();

  // ---- Message loop ----------------------------------------------------------------
  // Dispatches one message, with the dialog keys (Tab, arrows, Space) for the window's
  // controls.
  void Dispatch(MSG& msg);

  HWND Control(std::string_view name) const;

  HINSTANCE instance_;
  // The port the engine talks through; declared before the presenter, whose engine uses
  // it until its own end.
  ComPortLink link_;
  MainPresenter presenter_{*this, link_};
  HWND window_ = nullptr;
  std::vector<HWND> controls_;  // in design::MainControls() order
  // The table's fonts at the window's DPI, one of each.
  struct LaidOutFont {
    design::Font design;
    std::unique_ptr<WindowFont> font;
  };
  std::vector<LaidOutFont> fonts_;
  unsigned dpi_ = 96;
  TTurnOnForm turn_on_;
  bool shown_ = false;
  // The window the exchange's thread sends and posts its calls to; null once it is gone.
  std::atomic<HWND> call_target_{nullptr};
  std::string help_address_;  // the address the box that shows now names, for its Help button
};

}  // namespace zandrel
