#pragma once

#include <QWidget>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/com_port_link.h"
#include "engine/front_end.h"
#include "serial/port_list.h"
#include "ui/main_presenter.h"
#include "ui/main_view.h"

class QFileDialog;
class QTimer;

namespace Ui {
class TZandrelMain;
}

namespace zandrel {

class TTurnOnForm;
class PortListWatch;

// Converts a text with Windows line breaks for display: "\r\n", "\n\r", and a lone "\r" or
// "\n" each become one "\n".
QString DisplayText(const std::string& text);

// The main window drawn with Qt widgets: the log, the progress bar, the port list, the
// file choice, the transfer speed, "Debug mode" and the buttons. Its presenter runs the
// handlers and shows the engine; the window owns the port, the presenter and the engine.
// The widgets live on the main thread; an upload or a cable test runs on a thread of its
// own, whose calls to the window are carried here (CallOnWindowThread).
class TZandrelMain : public QWidget, public MainView {
  Q_OBJECT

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
    // The folder whose serial devices coming and going make the port list again
    // (default: /dev).
    std::string device_folder;
  };

  // How long after the last device change the port list is made again.
  static constexpr int kDeviceSettleMs = 300;

  // args: the command line without the program's name. An unknown option shows the usage
  // message and ends the process before the constructor returns.
  explicit TZandrelMain(const std::vector<std::string>& args, Hooks hooks = {}, QWidget* parent = nullptr);
  ~TZandrelMain() override;

  // The window's controller and the engine's front end; its `engine` holds the chosen
  // file and port, the debug level and the stop request.
  MainPresenter& Presenter() { return presenter_; }

  // The widgets laid out in zandrel_form.ui, each under its object name there.
  const Ui::TZandrelMain& Form() const;
  // The "Turn on" dialog (object name "TurnOnForm"), hidden until an upload waits for
  // the recorder to be switched on.
  TTurnOnForm* TurnOnForm() const { return turn_on_form_; }
  // The dialog behind "Select Hdf File" (object name "OpenDialog").
  QFileDialog* OpenDialog() const { return open_dialog_; }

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

 protected:
  // Asks the presenter: while an upload or cable test runs, the close is put off until
  // it has returned.
  void closeEvent(QCloseEvent* event) override;
  // Centres the window on its screen the first time it shows.
  void showEvent(QShowEvent* event) override;

 private:
  // ---- Setting up ----------------------------------------------------------------------
  // No completion, no Return and no match on leaving the port box's edit field: typed
  // text never selects an entry.
  void SetUpPortBox();
  // Return and Enter on the focused button; radio and check boxes that show in a dark
  // palette.
  void SetUpKeysAndContrast();
  void CreateOpenDialog();
  void ConnectControls();
  // Posts the power-off reminder at the event loop's first idle moment after the window
  // shows.
  void WatchIdleMoments();
  // Serial devices that come or go (or get their permissions) in the device folder make
  // the port list again, once the burst of changes is over.
  void WatchDevices();

  // ---- Handlers ------------------------------------------------------------------------
  // Typing into the port box never names a port: the entry selection is dropped.
  void SerialPortTextEdited(const QString& text);
  // Runs the calls queued for the window's thread.
  Q_INVOKABLE void RunPendingCalls();
  // Swallows Return and Enter in the port box's edit field, which would otherwise select
  // the entry whose text equals what was typed; on a button they press it.
  bool eventFilter(QObject* watched, QEvent* event) override;

  // The control of that name in the design table.
  QWidget* Control(std::string_view name) const;

  std::unique_ptr<Ui::TZandrelMain> ui_;
  Hooks hooks_;
  // The port the engine talks through; declared before the presenter, whose engine uses
  // it until its own end.
  ComPortLink link_;
  MainPresenter presenter_;
  QFileDialog* open_dialog_ = nullptr;
  TTurnOnForm* turn_on_form_ = nullptr;
  // The calls of CallOnWindowThread (with where to say it ran) and PostToWindowThread,
  // in order. They go through a mutex of the standard library rather than in Qt's events,
  // so that what each thread wrote is seen by the other (and by ThreadSanitizer, which
  // does not see into Qt's own locks).
  struct PendingCall {
    std::function<void()> call;
    bool* done = nullptr;
  };
  std::mutex calls_mutex_;
  std::condition_variable calls_done_;
  std::deque<PendingCall> pending_calls_;
  std::unique_ptr<PortListWatch> port_watch_;
  QTimer* rescan_timer_ = nullptr;
  bool reminder_posted_ = false;
  bool centred_ = false;
};

}  // namespace zandrel
