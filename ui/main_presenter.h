#pragma once

// The main window's controller, the same for every toolkit: it shows the engine (it is
// the engine's FrontEnd), owns the engine, and runs the window's handlers. What it shows
// goes through a MainView, which the Qt window and the Windows window each implement.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/front_end.h"
#include "engine/link_port.h"
#include "serial/port_list.h"
#include "ui/main_view.h"

namespace zandrel {

class MainPresenter : public FrontEnd {
 public:
  // What a window (or a test) replaces; empty members keep the real behaviour.
  struct Hooks {
    // The ports that can be opened and those left out (default: ScanComPorts).
    std::function<PortScan()> scan_ports;
    // Where the program itself lives, for its installed README (default: ProgramLocation).
    std::function<std::filesystem::path()> program_location;
    // Called as the process is about to end; a test's may throw to unwind instead.
    std::function<void(int exit_code, EndReason reason)> end_process;
  };

  // Neither the view nor the port is used before FormCreate.
  MainPresenter(MainView& view, LinkPort& port, Hooks hooks = {});
  MainPresenter(const MainPresenter&) = delete;
  MainPresenter& operator=(const MainPresenter&) = delete;

  // The upload engine: the chosen file and port, the debug level, the stop request.
  Engine engine;

  // ---- Handlers of the window ---------------------------------------------------------
  // Reads the command line (args without the program's name; an unknown option shows the
  // usage message and ends the process), fills the port list and completes the version
  // and README labels.
  void FormCreate(const std::vector<std::string>& args);
  // An idle moment of the message loop: the power-off reminder, once, when the window
  // shows.
  void ApplicationEvents1Idle();
  // Asks for the image file; an accepted choice becomes HdfFileName and is shown next to
  // the button.
  void HdfFileButtonClick();
  // Run the upload or the cable test; each returns when it has ended.
  void StartButtonClick();
  void CableTestButtonClick();
  // Sets StopRequested and asks the window to close.
  void CancelButtonClick();
  void RescanSerialButtonClick();
  // Refills the port list, selects its first entry and sets SerialPortName to it (empty
  // when there is no port). Ports left out because this user may not open them are
  // named in the log, with how to get access; the same advice is not repeated.
  void RefreshPortList();
  // SerialPortName becomes the selected entry (empty when none is), and the Start rule
  // is applied.
  void SerialPortComboBoxChange();
  // Whether the window may close now, for any close request (Cancel, the close box, the
  // engine's own). While an upload or cable test runs it may not: the close is made once
  // that handler has returned. When it may, the "Turn on" dialog goes with it.
  bool MayClose();

  // ---- FrontEnd -----------------------------------------------------------------------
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
  // The toolkit's pending events, then the serial workers' hand-overs.
  void ProcessMessages() override;
  void WaitForMessages(std::chrono::steady_clock::time_point deadline) override;
  void CloseMainWindow() override;
  // Flushes what the program wrote to its streams and ends the process.
  [[noreturn]] void EndProcess(int exit_code, EndReason reason) override;

 private:
  // "Start update" is enabled exactly when a file and a port are both chosen.
  void UpdateStartButton();
  // Runs an engine handler that pumps messages; a close asked for meanwhile is made when
  // it returns.
  void RunExchange(void (Engine::*handler)());
  DialogResult ShowBox(BoxKind kind, const std::string& text, bool with_cancel);

  MainView& view_;
  Hooks hooks_;
  std::vector<std::string> listed_ports_;  // the port box's entries, as scanned
  std::string access_advice_;              // the last advice RefreshPortList logged
  int progress_max_ = 100;
  bool log_has_lines_ = true;  // the log starts with one empty line
  int exchanges_running_ = 0;
  bool close_pending_ = false;

  // The run in progress, for the next step the log suggests when one of its steps fails:
  // which run, whether the recorder was told to switch on and whether it answered.
  enum class RunKind { None, Upload, CableTest };
  void StartRun(RunKind kind, void (Engine::*handler)());
  // Before the box of a failed step: what to try, in the window's terms.
  void LogNextStep();
  RunKind run_ = RunKind::None;
  bool turn_on_shown_ = false;
  bool recorder_answered_ = false;
  bool cancel_clicked_ = false;
  LinkPort& port_;  // the engine's: open while an exchange runs
};

}  // namespace zandrel
