#pragma once

#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/com_port_link.h"
#include "engine/engine.h"
#include "engine/front_end.h"
#include "serial/port_list.h"

class QFileDialog;

namespace Ui {
class TZandrelMain;
}

namespace zandrel {

class TTurnOnForm;

// The three kinds of modal box the window shows.
enum class BoxKind { Message, Information, Error };

// Converts a text with Windows line breaks for display: "\r\n", "\n\r", and a lone "\r" or
// "\n" each become one "\n".
QString DisplayText(const std::string& text);

// The main window: the log, the progress bar, the port list, the file choice, the transfer
// speed, "Debug mode" and the buttons. It shows the engine (FrontEnd) and owns the port and
// the engine; everything runs on the main thread.
class TZandrelMain : public QWidget, public FrontEnd {
  Q_OBJECT

  // The port the engine talks through; declared before the engine, which uses it until
  // its own end.
  ComPortLink link_;

 public:
  // The ports that can be opened and those left out (ScanComPorts).
  using PortScanner = std::function<PortScan()>;
  // Answers a modal box in place of the real one.
  using BoxFn = std::function<DialogResult(BoxKind kind, const QString& text, bool with_cancel)>;
  // Runs the (configured) open dialog; true when the user accepted a file.
  using OpenDialogFn = std::function<bool(QFileDialog& dialog)>;
  // Ends the process; a replacement may throw to unwind instead (it must not return).
  using EndProcessFn = std::function<void(int exit_code, EndReason reason)>;

  // What a test replaces; empty members keep the real behaviour.
  struct Hooks {
    PortScanner scan_ports;        // default: ScanComPorts
    BoxFn message_box;             // default: modal QMessageBox
    OpenDialogFn run_open_dialog;  // default: QFileDialog::exec
    EndProcessFn end_process;      // default: flush and std::exit
    // Where the program itself lives, for its installed README (default: ProgramLocation).
    std::function<std::filesystem::path()> program_location;
  };

  // args: the command line without the program's name. An unknown option shows the usage
  // message and ends the process before the constructor returns.
  explicit TZandrelMain(const std::vector<std::string>& args, Hooks hooks = {}, QWidget* parent = nullptr);
  ~TZandrelMain() override;

  // The upload engine: the chosen file and port, the debug level, the stop request.
  Engine engine{*this, link_};

  // The widgets laid out in zandrel_form.ui, each under its object name there.
  const Ui::TZandrelMain& Form() const;
  // The "Turn on" dialog (object name "TurnOnForm"), hidden until an upload waits for
  // the recorder to be switched on.
  TTurnOnForm* TurnOnForm() const { return turn_on_form_; }
  // The dialog behind "Select Hdf File" (object name "OpenDialog").
  QFileDialog* OpenDialog() const { return open_dialog_; }

  // ---- Button handlers -------------------------------------------------------------
  // Asks for the image file; an accepted choice becomes the engine's HdfFileName and is
  // shown next to the button.
  void HdfFileButtonClick();
  // Runs the upload; returns when it has ended.
  void StartButtonClick();
  // Runs the cable test; returns when it has ended.
  void CableTestButtonClick();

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

 protected:
  // Hides the "Turn on" dialog with the window. While an upload or cable test runs, the
  // close is put off until it has returned.
  void closeEvent(QCloseEvent* event) override;
  // Centres the window on its screen the first time it shows.
  void showEvent(QShowEvent* event) override;

 private:
  // ---- Setting up ------------------------------------------------------------------
  // Reads the command line (an unknown option ends the process with the usage message),
  // fills the port list, and completes the version label; labels grow to their text.
  void FormCreate(const std::vector<std::string>& args);
  // No completion, no Return and no match on leaving the port box's edit field: typed
  // text never selects an entry.
  void SetUpPortBox();
  void CreateOpenDialog();
  void ConnectControls();
  // Runs the hand-overs of the serial workers whenever the main thread's event loop runs.
  void WatchHandOvers();
  // Posts the power-off reminder at the event loop's first idle moment after the window
  // shows.
  void WatchIdleMoments();

  // ---- Handlers --------------------------------------------------------------------
  // Shows the power-off reminder once, if it is still due.
  void ApplicationEvents1Idle();
  // Sets StopRequested and closes the window.
  void CancelButtonClick();
  // "Rescan serial ports".
  void RescanSerialButtonClick();
  // Refills the port list, selects its first entry and sets SerialPortName to it (empty
  // when there is no port). Ports left out because this user may not open them are
  // named in the log, with how to get access; the same advice is not repeated.
  void RefreshPortList();
  // SerialPortName becomes the entry selected in the port box, or empty when none is.
  void SerialPortComboBoxChange();
  // Typing into the port box never names a port: the entry selection is dropped.
  void SerialPortTextEdited(const QString& text);
  // Swallows Return and Enter in the port box's edit field, which would otherwise select
  // the entry whose text equals what was typed.
  bool eventFilter(QObject* watched, QEvent* event) override;
  // "Start update" is enabled exactly when a file and a port are both chosen.
  void UpdateStartButton();
  // Runs the file dialog; when it has ended, its file name completion is put away so that
  // its popup cannot outlive the dialog.
  bool RunOpenDialog();
  // Runs an engine handler that pumps messages; a close asked for meanwhile waits until
  // it returns.
  void RunPumpingHandler(void (Engine::*handler)());
  // A modal box with OK, and Cancel when asked for; the message_box hook answers in its
  // place when there is one.
  DialogResult ShowBox(BoxKind kind, const std::string& text, bool with_cancel);

  std::unique_ptr<Ui::TZandrelMain> ui_;
  Hooks hooks_;
  QFileDialog* open_dialog_ = nullptr;
  TTurnOnForm* turn_on_form_ = nullptr;
  int progress_max_ = 100;
  bool log_has_lines_ = true;  // the log starts with one empty line
  bool reminder_posted_ = false;
  bool centred_ = false;
  std::string access_advice_;  // the last advice logged by RefreshPortList
  int pumping_handlers_ = 0;
  bool close_pending_ = false;
};

}  // namespace zandrel
