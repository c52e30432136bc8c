#pragma once

#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/com_port_link.h"
#include "engine/engine.h"
#include "engine/front_end.h"

class QCheckBox;
class QComboBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSocketNotifier;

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

 public:
  using PortLister = std::function<void(std::vector<std::string>& names)>;
  // Answers a modal box in place of the real one.
  using BoxFn = std::function<DialogResult(BoxKind kind, const QString& text, bool with_cancel)>;
  // Runs the (configured) open dialog; true when the user accepted a file.
  using OpenDialogFn = std::function<bool(QFileDialog& dialog)>;
  // Ends the process; a replacement may throw to unwind instead (it must not return).
  using EndProcessFn = std::function<void(int exit_code, EndReason reason)>;

  // What a test replaces; empty members keep the real behaviour.
  struct Hooks {
    PortLister list_ports;         // default: ListComPorts
    BoxFn message_box;             // default: modal QMessageBox
    OpenDialogFn run_open_dialog;  // default: QFileDialog::exec
    EndProcessFn end_process;      // default: flush and std::exit
  };

  // args: the command line without the program's name. Runs FormCreate, which may end the
  // process (usage message).
  explicit TZandrelMain(const std::vector<std::string>& args, Hooks hooks = {},
                        QWidget* parent = nullptr);
  ~TZandrelMain() override;

  // ---- Components ------------------------------------------------------------------
  ComPortLink link;
  Engine engine{*this, link};

  QProgressBar* ProgressBar;
  QFileDialog* OpenDialog;
  QPushButton* HdfFileButton;
  QPushButton* StartButton;
  QPushButton* CancelButton;
  QComboBox* SerialPortComboBox;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* SerialPortLabel;
  QPlainTextEdit* Memo;
  QLabel* HdfFileNameLabel;
  QLabel* Label6;
  QCheckBox* DebugCheckBox;
  QGroupBox* TransferSpeedRadioGroup;
  QRadioButton* NormalRadioButton;
  QRadioButton* SlowRadioButton;
  QRadioButton* VerySlowRadioButton;
  QPushButton* CableTestButton;
  QPushButton* RescanSerialButton;
  TTurnOnForm* TurnOnForm;

  // ---- Handlers --------------------------------------------------------------------
  // Runs at the application's idle moments: the one-time power-off reminder.
  void ApplicationEvents1Idle();
  void CancelButtonClick();
  void HdfFileButtonClick();
  void SerialPortComboBoxChange();
  void StartButtonClick();
  void CableTestButtonClick();
  void RescanSerialButtonClick();

  // Refills the port list, selects its first entry and sets SerialPortName to it.
  void RefreshPortList();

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
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void FormCreate(const std::vector<std::string>& args);
  // "Start update" is enabled if and only if a file and a port are both chosen.
  void ApplyStartRule();
  // Typing into the port box never names a port: the entry selection is dropped.
  void SerialPortTextEdited(const QString& text);
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Runs a handler that pumps messages; a close asked for meanwhile waits until it ends.
  void RunPumpingHandler(void (Engine::*handler)());
  DialogResult Box(BoxKind kind, const std::string& text, bool with_cancel);

  std::unique_ptr<Ui::TZandrelMain> ui_;
  Hooks hooks_;
  QSocketNotifier* hand_over_notifier_ = nullptr;
  int progress_max_ = 100;
  bool memo_has_lines_ = true;  // the log starts with one empty line
  bool idle_posted_ = false;
  bool centred_ = false;
  int pumping_handlers_ = 0;
  bool close_pending_ = false;
};

}  // namespace zandrel
