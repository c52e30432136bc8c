#pragma once

// The main window's controller, the same for every toolkit: it shows the engine (it is
// the engine's FrontEnd), owns the engine, and runs the window's handlers. What it shows
// goes through a MainView, which the Qt window and the Windows window each implement.
//
// Three threads: the window's, on which every handler and every view call runs; the
// port scan's, which opens each port to see whether it is free (a driver may take seconds
// to answer) and hands the list to the window's thread; and the exchange's, on which an
// upload or a cable test runs from its click to its end. The
// engine's calls that touch the window are carried to the window's thread and wait for
// it there; the engine's waits wait on the serial workers' hand-overs alone, so nothing
// the window's thread does (a drag of the window, the file dialog, a box) holds the
// exchange up.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/front_end.h"
#include "engine/link_port.h"
#include "serial/port_list.h"
#include "ui/form_rules.h"
#include "ui/main_view.h"

namespace zandrel {

class MainPresenter : public FrontEnd {
 public:
  // What a window (or a test) replaces; empty members keep the real behaviour.
  struct Hooks {
    // The ports that can be opened and those left out (default: ScanComPorts). Called on
    // the scan's own thread, one scan at a time.
    std::function<PortScan()> scan_ports;
    // Where the program itself lives, for its installed README (default: ProgramLocation).
    std::function<std::filesystem::path()> program_location;
    // Called as the process is about to end, on the window's thread. A test's may
    // return or throw instead of ending it: the usage message's end throws on, a run's
    // end is then over.
    std::function<void(int exit_code, EndReason reason)> end_process;
  };

  // Neither the view nor the port is used before FormCreate. Made on the window's thread.
  MainPresenter(MainView& view, LinkPort& port, Hooks hooks = {});
  // Stops a run that is still going and waits for its end, serving the window meanwhile;
  // waits for a port scan under way (StopPortScan).
  ~MainPresenter() override;
  MainPresenter(const MainPresenter&) = delete;
  MainPresenter& operator=(const MainPresenter&) = delete;

  // The upload engine. Its settings come from `choices` at each click; while a run goes,
  // only the exchange's thread touches it (Cancel's StopRequested aside).
  Engine engine;
  // The chosen port and file, the debug level, the reminder: the window's own state.
  WindowChoices choices;

  // True from an upload's or cable test's click until the window's thread has learnt of
  // its end.
  bool ExchangeRunning() const { return exchange_.joinable(); }
  // Stops a running exchange (as Cancel does, without closing the window) and waits for
  // its end, serving the window meanwhile. Returns at once when none runs.
  void StopExchange();

  // True from the start of a port scan until its list is shown (or it was let go).
  bool PortScanRunning() const { return scan_thread_.joinable(); }
  // Waits for a port scan under way, which then shows nothing, and starts no more: for a
  // window about to go, before the view's parts go. No view call is made from then on
  // for a scan. Returns once the scan's thread has ended (its probes are bounded).
  void StopPortScan();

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
  // Start the upload or the cable test on the exchange's thread and return; a click while
  // one runs is refused with a log line.
  void StartButtonClick();
  void CableTestButtonClick();
  // Sets StopRequested and asks the window to close.
  void CancelButtonClick();
  void RescanSerialButtonClick();
  // Starts a port scan on its own thread and returns; the window stays live meanwhile.
  // When the list arrives (on the window's thread) it refills the port box, selects its
  // first entry and sets SerialPortName to it (empty when there is no port). Ports left
  // out because this user may not open them are named in the log, with how to get
  // access; the same advice is not repeated. Asked for while a scan runs, one more scan
  // follows it (however often it was asked for).
  void RefreshPortList();
  // The window learnt that a device came or went (after the burst of such notices): the
  // list is made again, at once or, while an upload or a cable test runs, once it has
  // ended, so that the port in use is not looked at meanwhile.
  void DevicesChanged();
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
  // The serial workers' hand-overs (never the window's events, which its own thread
  // serves).
  void ProcessMessages() override;
  void WaitForMessages(std::chrono::steady_clock::time_point deadline) override;
  void WaitForMessagesOrInput(NativeWaitable port_ready, std::chrono::steady_clock::time_point deadline) override;
  void CloseMainWindow() override;
  // On the window's thread: flushes what the program wrote to its streams and ends the
  // process. On the exchange's thread: ends the run there; the window's thread then ends
  // the process with the code.
  [[noreturn]] void EndProcess(int exit_code, EndReason reason) override;

 private:
  // "Start update" is enabled exactly when a file and a port are both chosen.
  void UpdateStartButton();
  // Hands the window's choices to the engine and runs an engine handler on the
  // exchange's thread.
  void RunExchange(void (Engine::*handler)());
  // On the window's thread, once the exchange's thread is done: the process ends with the
  // run's exit code when it asked to, else a close asked for meanwhile is made.
  struct Ending {
    int exit_code;
    EndReason reason;
  };
  void ExchangeEnded(std::optional<Ending> ending);
  // Flushes the program's streams and ends the process (a test's hook may return).
  void EndNow(int exit_code, EndReason reason);
  // Runs `call` on the window's thread: at once there, carried there from the exchange's.
  void OnWindow(const std::function<void()>& call);
  DialogResult ShowBox(BoxKind kind, const std::string& text, bool with_cancel);

  MainView& view_;
  Hooks hooks_;
  std::vector<std::string> listed_ports_;  // the port box's entries, as scanned
  std::string access_advice_;              // the last advice RefreshPortList logged
  int progress_max_ = 100;
  bool log_has_lines_ = true;  // the log starts with one empty line
  bool close_pending_ = false;
  const std::thread::id window_thread_;
  std::thread exchange_;
  std::atomic<bool> exchange_done_{false};  // its thread has nothing left to do but end
  bool stopping_ = false;                   // StopExchange is waiting: the run's end neither closes nor ends

  // The run in progress, for the next step the log suggests when one of its steps fails:
  // which run, whether the recorder was told to switch on and whether it answered. Set at
  // the click (before the exchange's thread starts) and by the exchange's own calls.
  enum class RunKind { None, Upload, CableTest };
  void StartRun(RunKind kind, void (Engine::*handler)());
  // Before the box of a failed step: what to try, in the window's terms.
  void LogNextStep();
  RunKind run_ = RunKind::None;
  bool turn_on_shown_ = false;
  bool recorder_answered_ = false;
  std::atomic<bool> cancel_clicked_{false};  // by the window's thread, read by the exchange's
  LinkPort& port_;                           // the engine's: open while an exchange runs

  // The port scan. Its thread scans, then (unless let go) posts the list to the window's
  // thread, where ScanArrived shows it. The state outlives the presenter in the posted
  // call, which then finds it let go and does nothing.
  struct ScanState {
    std::mutex lock;
    std::condition_variable probed;
    bool probing = false;  // the scan's thread is still opening ports
    bool let_go = false;   // StopPortScan: nothing more is posted or shown
    std::optional<PortScan> result;
  };
  void StartPortScan();
  void ScanArrived();
  // On the exchange's thread, before its run: a scan that is still opening ports has
  // finished with them, so that none of its opens meets the exchange's.
  void AwaitPortProbes();
  const std::shared_ptr<ScanState> scan_state_ = std::make_shared<ScanState>();
  std::thread scan_thread_;
  bool scan_again_ = false;              // asked for while a scan ran
  bool devices_changed_in_run_ = false;  // a device change came while an exchange ran
};

}  // namespace zandrel
