#pragma once

// The Windows window: the main window ZandrelMain (window class TZandrelMain) with the
// controls of the shared design table, drawn with the system's own controls, and the
// "Turn on" dialog. It shows the engine (FrontEnd) and owns the port and the engine;
// everything runs on the main thread, in the message loop of RunMessageLoop or in the
// pumps and modal boxes that the engine's handlers run from inside a click.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/com_port_link.h"
#include "engine/engine.h"
#include "engine/front_end.h"
#include "ui/form_design.h"
#include "ui/win32_turn_on.h"
#include "ui/win32_window_handles.h"

namespace zandrel {

class TZandrelMain : public FrontEnd {
  // The port the engine talks through; declared before the engine, which uses it until
  // its own end.
  ComPortLink link_;

 public:
  // args: the command line without the program's name. Creates the window and its
  // controls hidden and runs FormCreate; an unknown option shows the usage message and
  // ends the process before the constructor returns.
  TZandrelMain(HINSTANCE instance, const std::vector<std::string>& args);
  ~TZandrelMain() override;
  TZandrelMain(const TZandrelMain&) = delete;
  TZandrelMain& operator=(const TZandrelMain&) = delete;

  Engine engine{*this, link_};

  // Shows the window centred on its monitor's work area and runs the message loop until
  // the window has closed; returns the exit code (0).
  int Run(int show_command);

  // ---- FrontEnd --------------------------------------------------------------------
  void AddLogLine(const std::string& line) override;
  void ClearLog() override;
  void ShowMessage(const std::string& text) override;
  DialogResult ShowInformation(const std::string& text, bool with_cancel) override;
  void ShowError(const std::string& text) override;
  TransferSpeed Speed() override;
  bool DebugModeChecked() override;
  void SetProgressMax(int max) override;
  void SetProgressPosition(int position) override;
  void ShowTurnOn() override;
  void HideTurnOn() override;
  void ProcessMessages() override;
  void WaitForMessages(std::chrono::steady_clock::time_point deadline) override;
  void CloseMainWindow() override;
  [[noreturn]] void EndProcess(int exit_code, EndReason reason) override;

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  // ---- Setting up ------------------------------------------------------------------
  void CreateControls();
  // Places and sizes the window's client area and every control at `dpi`, with fonts
  // of that size; again whenever the window moves to a screen of another resolution.
  void Layout(unsigned dpi);
  // Labels grow (never shrink) until their whole text shows, keeping their top-left
  // corner, as the forms' labels always have; the file name label keeps its size.
  void AutoSizeLabels();
  // Tab order: the listed controls first, in order, by their place in the z-order.
  void ApplyTabOrder();
  void FormCreate(const std::vector<std::string>& args);

  // ---- Handlers --------------------------------------------------------------------
  void OnCommand(int id, int notification);
  void ApplicationEvents1Idle();
  void HdfFileButtonClick();
  void CancelButtonClick();
  void RescanSerialButtonClick();
  void RefreshPortList();
  void SerialPortComboBoxChange();
  // Typing into the port box never names a port: the entry selection is dropped.
  void SerialPortTextEdited();
  void UpdateStartButton();
  // Runs an engine handler that pumps messages; a close asked for meanwhile waits until
  // it returns.
  void RunPumpingHandler(void (Engine::*handler)());
  void Close();

  // ---- Message loop ----------------------------------------------------------------
  // Dispatches one message, with the dialog keys (Tab, arrows, Space) for the window's
  // controls.
  void Dispatch(MSG& msg);
  DialogResult ShowBox(const std::string& text, const char* caption, UINT icon, bool with_cancel);

  HWND Control(std::string_view name) const;

  HINSTANCE instance_;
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
  std::vector<std::string> listed_ports_;
  std::string access_advice_;
  int progress_max_ = 100;
  bool log_has_lines_ = true;  // the log starts with one empty line
  bool shown_ = false;
  int pumping_handlers_ = 0;
  bool close_pending_ = false;
  HandOverWaker handover_waker_;
};

}  // namespace zandrel
