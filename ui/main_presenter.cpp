#include "ui/main_presenter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/handover.h"
#include "base/line_breaks.h"
#include "base/printable.h"
#include "base/program_location.h"
#include "engine/port_access_advice.h"
#include "ui/command_line.h"
#include "ui/form_design.h"
#include "ui/form_rules.h"

namespace zandrel {

namespace {

std::string_view DesignCaption(std::string_view control) { return design::FindMainControl(control)->caption; }

// Counts an exchange as running for as long as it is on the stack, however it ends.
class Counted {
 public:
  explicit Counted(int& count) : count_(count) { ++count_; }
  ~Counted() { --count_; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  int& count_;
};

}  // namespace

MainPresenter::MainPresenter(MainView& view, LinkPort& port, Hooks hooks)
    : engine(*this, port), view_(view), hooks_(std::move(hooks)), port_(port) {
  if (!hooks_.scan_ports) hooks_.scan_ports = [] { return ScanComPorts(); };
  if (!hooks_.program_location) hooks_.program_location = [] { return ProgramLocation(); };
}

// ---- Handlers of the window ----------------------------------------------------------

void MainPresenter::FormCreate(const std::vector<std::string>& args) {
  ParseCommandLine(engine, args);  // may show the usage message and end the process
  RefreshPortList();
  view_.SetText("Label1", VersionCaption(DesignCaption("Label1")));
  view_.SetText("Label4", ReadmeCaption(DesignCaption("Label4"), hooks_.program_location()));
  view_.FitLabels();
}

void MainPresenter::ApplicationEvents1Idle() {
  // The reminder shows over the window, so not before the window does.
  if (view_.WindowShown()) ShowPowerOffReminderIfDue(engine);
}

void MainPresenter::HdfFileButtonClick() {
  const std::optional<ChosenFile> file = view_.RunOpenDialog();
  if (!file || file->path.empty()) return;
  engine.HdfFileName = file->path;
  view_.SetText("HdfFileNameLabel", file->name);
  UpdateStartButton();
}

void MainPresenter::StartButtonClick() { StartRun(RunKind::Upload, &Engine::StartButtonClick); }

void MainPresenter::CableTestButtonClick() { StartRun(RunKind::CableTest, &Engine::CableTestButtonClick); }

void MainPresenter::StartRun(RunKind kind, void (Engine::*handler)()) {
  // A click during a run is the engine's to refuse; the run in progress stays as it is.
  if (!engine.Running()) {
    run_ = kind;
    turn_on_shown_ = recorder_answered_ = false;
  }
  RunExchange(handler);
  if (!engine.Running()) run_ = RunKind::None;
}

// A failed step ends the process once its box is answered: the advice goes into the log
// first, where it stands behind the box. Only for a failed step of the exchange, whose
// box comes while the port is still open (a port that did not open, or a file's error,
// has no open port by its box), and not after Cancel.
void MainPresenter::LogNextStep() {
  if (!port_.IsOpen() || cancel_clicked_ || engine.StopRequested) return;
  if (run_ == RunKind::Upload && turn_on_shown_) {
    AddLogLine("");
    if (!recorder_answered_) {
      AddLogLine(
          "What to try: check the cable at both ends and the port chosen (\"Cable test\" checks both through a "
          "loop-back plug); switch the recorder off, then on again at the switch at the back when told to.");
    } else {
      AddLogLine(
          "What to try: a slower transfer speed (\"Slow\", then \"Very slow\"), or another serial adapter or "
          "cable.");
    }
    AddLogLine("zandrel-cli upload --trace FILE keeps every byte of a run, to find where and why it stopped.");
  } else if (run_ == RunKind::CableTest) {
    AddLogLine("");
    AddLogLine(
        "What to try: check the loop-back plug (pins 2 and 3 joined) and the port chosen; then a slower transfer "
        "speed, or another serial adapter or cable.");
  }
}

void MainPresenter::CancelButtonClick() {
  cancel_clicked_ = true;
  engine.CancelRequested();
  view_.CloseWindow();
}

void MainPresenter::RescanSerialButtonClick() { RefreshPortList(); }

void MainPresenter::RefreshPortList() {
  const PortScan scan = hooks_.scan_ports();
  // Windows reports no port as left out for lack of access: no advice there.
  listed_ports_ = TakePortScan(engine, scan, NoAccessAdvice(scan), access_advice_);
  view_.ShowPorts(listed_ports_);
}

void MainPresenter::SerialPortComboBoxChange() {
  engine.SerialPortName = PortAt(listed_ports_, view_.SelectedPort());
  UpdateStartButton();
}

bool MainPresenter::MayClose() {
  // An upload or cable test pumps messages from inside its click: the window closes (and
  // the program ends) once that handler has returned to the message loop.
  if (exchanges_running_ > 0) {
    close_pending_ = true;
    return false;
  }
  view_.HideTurnOn();
  return true;
}

void MainPresenter::UpdateStartButton() { view_.SetEnabled("StartButton", StartEnabled(engine)); }

void MainPresenter::RunExchange(void (Engine::*handler)()) {
  {
    // An exchange that unwinds (a test's EndProcess throws) no longer holds closes back.
    Counted running(exchanges_running_);
    (engine.*handler)();
  }
  if (exchanges_running_ == 0 && close_pending_) {
    close_pending_ = false;
    view_.CloseWindow();
  }
}

// ---- FrontEnd ------------------------------------------------------------------------

void MainPresenter::AddLogLine(const std::string& line) {
  // A new line goes after the last one; only a cleared log with nothing typed into it
  // since has no line to go after (an empty log is also what the log's one empty line at
  // start looks like). Names in a line (the port, the image) may hold control
  // characters: they show escaped.
  const bool after_a_line = log_has_lines_ || !view_.LogEmpty();
  view_.AppendToLog((after_a_line ? "\n" : "") + Printable(WithPlainLineBreaks(line)));
  log_has_lines_ = true;
}

void MainPresenter::ClearLog() {
  view_.ClearLogText();
  log_has_lines_ = false;
}

DialogResult MainPresenter::ShowBox(BoxKind kind, const std::string& text, bool with_cancel) {
  return view_.ShowBox(kind, WithPlainLineBreaks(text), with_cancel);
}

void MainPresenter::ShowMessage(const std::string& text) { ShowBox(BoxKind::Message, text, false); }

DialogResult MainPresenter::ShowInformation(const std::string& text, bool with_cancel) {
  return ShowBox(BoxKind::Information, text, with_cancel);
}

void MainPresenter::ShowError(const std::string& text) {
  LogNextStep();
  ShowBox(BoxKind::Error, text, false);
}

TransferSpeed MainPresenter::Speed() {
  // Neither of the first two checked: the third is.
  if (view_.IsChecked("NormalRadioButton")) return TransferSpeed::Normal;
  if (view_.IsChecked("SlowRadioButton")) return TransferSpeed::Slow;
  return TransferSpeed::VerySlow;
}

bool MainPresenter::DebugModeChecked() { return view_.IsChecked("DebugCheckBox"); }

void MainPresenter::SetProgressMax(int max) {
  progress_max_ = max;
  view_.SetProgressRange(std::max(max, 0));
  view_.SetProgressPosition(0);
}

void MainPresenter::SetProgressPosition(int position) {
  view_.SetProgressPosition(std::clamp(position, 0, std::max(progress_max_, 0)));
}

void MainPresenter::ShowTurnOn() {
  turn_on_shown_ = true;
  view_.ShowTurnOn();
}

void MainPresenter::HideTurnOn() {
  // The recorder's announcement came.
  if (turn_on_shown_) recorder_answered_ = true;
  view_.HideTurnOn();
}

void MainPresenter::ProcessMessages() {
  view_.ProcessMessages();
  HandOverQueue::Main().Drain();
}

void MainPresenter::WaitForMessages(std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  // The toolkits wait whole milliseconds; rounding down means waking early, never late.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left >= milliseconds(1)) view_.WaitForMessages(left);
  ProcessMessages();
}

void MainPresenter::CloseMainWindow() { view_.CloseWindow(); }

void MainPresenter::EndProcess(int exit_code, EndReason reason) {
  // What the program wrote reaches its files and pipes before the process ends.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  if (hooks_.end_process) hooks_.end_process(exit_code, reason);
  std::exit(exit_code);
}

}  // namespace zandrel
