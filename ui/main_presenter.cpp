#include "ui/main_presenter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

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

// Thrown on the exchange's thread by EndProcess: unwinds the run to its thread's start,
// which tells the window's thread.
struct RunEndsProcess {
  int exit_code;
  EndReason reason;
};

}  // namespace

MainPresenter::MainPresenter(MainView& view, LinkPort& port, Hooks hooks)
    : engine(*this, port),
      view_(view),
      hooks_(std::move(hooks)),
      window_thread_(std::this_thread::get_id()),
      port_(port) {
  if (!hooks_.scan_ports) hooks_.scan_ports = [] { return ScanComPorts(); };
  if (!hooks_.program_location) hooks_.program_location = [] { return ProgramLocation(); };
}

MainPresenter::~MainPresenter() {
  StopExchange();
  StopPortScan();
}

// ---- Handlers of the window ----------------------------------------------------------

void MainPresenter::FormCreate(const std::vector<std::string>& args) {
  ParseCommandLine(choices, *this, args);  // may show the usage message and end the process
  RefreshPortList();
  view_.SetText("Label1", VersionCaption(DesignCaption("Label1")));
  view_.SetText("Label4", ReadmeCaption(DesignCaption("Label4"), hooks_.program_location()));
  view_.FitLabels();
}

void MainPresenter::ApplicationEvents1Idle() {
  // The reminder shows over the window, so not before the window does.
  if (view_.WindowShown()) ShowPowerOffReminderIfDue(choices, *this);
}

void MainPresenter::HdfFileButtonClick() {
  const std::optional<ChosenFile> file = view_.RunOpenDialog();
  if (!file || file->path.empty()) return;
  choices.HdfFileName = file->path;
  view_.SetText("HdfFileNameLabel", file->name);
  UpdateStartButton();
}

void MainPresenter::StartButtonClick() { StartRun(RunKind::Upload, &Engine::StartButtonClick); }

void MainPresenter::CableTestButtonClick() { StartRun(RunKind::CableTest, &Engine::CableTestButtonClick); }

void MainPresenter::StartRun(RunKind kind, void (Engine::*handler)()) {
  // A click during a run is refused; the run in progress stays as it is.
  if (!ExchangeRunning()) {
    run_ = kind;
    turn_on_shown_ = recorder_answered_ = false;
  }
  RunExchange(handler);
}

// A failed step ends the process once its box is answered: the advice goes into the log
// first, where it stands behind the box. Only for a failed step of the exchange, whose
// box comes while the port is still open (a port that did not open, or a file's error,
// has no open port by its box), and not after Cancel.
void MainPresenter::LogNextStep() {
  if (!port_.IsOpen() || cancel_clicked_ || engine.StopRequested()) return;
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
  // One scan at a time: a second one beside it would open the same ports again.
  if (PortScanRunning()) {
    scan_again_ = true;
    return;
  }
  StartPortScan();
}

void MainPresenter::DevicesChanged() {
  if (ExchangeRunning()) {
    devices_changed_in_run_ = true;
    return;
  }
  RefreshPortList();
}

void MainPresenter::StartPortScan() {
  const std::shared_ptr<ScanState> state = scan_state_;
  {
    std::lock_guard lock(state->lock);
    if (state->let_go) return;
    state->probing = true;
  }
  auto scan = [this, state] {
    PortScan result;
    try {
      result = hooks_.scan_ports();
    } catch (const std::exception&) {
      // Nothing to be had from the system: an empty list, as when there is no port.
    }
    std::lock_guard lock(state->lock);
    state->probing = false;
    state->probed.notify_all();
    if (state->let_go) return;
    state->result = std::move(result);
    // The presenter may be gone by the time this runs (the window went without serving
    // it): the state, which the call holds, says so.
    view_.PostToWindowThread([this, state] {
      {
        std::lock_guard relock(state->lock);
        if (state->let_go) return;
      }
      ScanArrived();
    });
  };
  try {
    scan_thread_ = std::thread(scan);
  } catch (const std::system_error&) {
    // No thread to be had: the scan runs here, and its list comes through the queue all
    // the same.
    scan();
  }
}

void MainPresenter::ScanArrived() {
  if (scan_thread_.joinable()) scan_thread_.join();
  std::optional<PortScan> scan;
  {
    std::lock_guard lock(scan_state_->lock);
    scan.swap(scan_state_->result);
  }
  if (!scan) return;
  // Windows reports no port as left out for lack of access: no advice there.
  listed_ports_ = TakePortScan(choices, *this, *scan, NoAccessAdvice(*scan), access_advice_);
  view_.ShowPorts(listed_ports_);
  if (!scan_again_) return;
  scan_again_ = false;
  // An upload or cable test that started meanwhile has its port open: the scan asked for
  // waits for its end.
  if (ExchangeRunning())
    devices_changed_in_run_ = true;
  else
    StartPortScan();
}

void MainPresenter::StopPortScan() {
  {
    std::lock_guard lock(scan_state_->lock);
    scan_state_->let_go = true;
  }
  scan_again_ = false;
  if (scan_thread_.joinable()) scan_thread_.join();
}

void MainPresenter::AwaitPortProbes() {
  std::unique_lock lock(scan_state_->lock);
  scan_state_->probed.wait(lock, [&] { return !scan_state_->probing; });
}

void MainPresenter::SerialPortComboBoxChange() {
  choices.SerialPortName = PortAt(listed_ports_, view_.SelectedPort());
  UpdateStartButton();
}

bool MainPresenter::MayClose() {
  // An upload or cable test runs on: the window closes (and the program ends) once it has
  // ended.
  if (ExchangeRunning()) {
    close_pending_ = true;
    return false;
  }
  view_.HideTurnOn();
  return true;
}

void MainPresenter::UpdateStartButton() { view_.SetEnabled("StartButton", StartEnabled(choices)); }

void MainPresenter::RunExchange(void (Engine::*handler)()) {
  if (ExchangeRunning()) {
    // The window stays live during a run, so a second click would otherwise start a
    // second exchange on the same port beside the first.
    AddLogLine(kAlreadyRunningText);
    return;
  }
  // One writer of the engine's settings: here, at the click, before its thread starts.
  RunSettings settings;
  settings.port = choices.SerialPortName;
  settings.image = choices.HdfFileName;
  settings.debug_level = choices.DebugLevel;
  engine.Configure(settings);
  exchange_done_ = false;
  exchange_ = std::thread([this, handler] {
    AwaitPortProbes();
    std::optional<Ending> ending;
    try {
      (engine.*handler)();
    } catch (const RunEndsProcess& end) {
      ending = Ending{end.exit_code, end.reason};
    }
    exchange_done_ = true;
    view_.PostToWindowThread([this, ending] { ExchangeEnded(ending); });
  });
}

void MainPresenter::ExchangeEnded(std::optional<Ending> ending) {
  if (!exchange_.joinable()) return;  // StopExchange was first
  exchange_.join();
  // "Debug mode" raises the level for the rest of the program's run, as it did the
  // engine's own.
  choices.DebugLevel = engine.DebugLevel();
  run_ = RunKind::None;
  // A device that came or went during the run: the list is made now, unless the window
  // goes.
  const bool rescan = devices_changed_in_run_ && !stopping_ && !close_pending_ && !ending;
  devices_changed_in_run_ = false;
  if (ending && !stopping_) {
    EndNow(ending->exit_code, ending->reason);
    return;
  }
  if (close_pending_ && !stopping_) {
    close_pending_ = false;
    view_.CloseWindow();
  }
  if (rescan) RefreshPortList();
}

void MainPresenter::StopExchange() {
  if (!ExchangeRunning()) return;
  stopping_ = true;
  engine.CancelRequested();
  // The exchange's last calls to the window (its closing box, say) are served here. Its
  // end is posted too, and comes through these pumps.
  while (ExchangeRunning()) {
    view_.WaitForMessages(std::chrono::milliseconds(20));
    view_.ProcessMessages();
    // A window already gone drops the posted end: the thread is done all the same.
    if (exchange_done_ && ExchangeRunning()) exchange_.join();
  }
  stopping_ = false;
}

void MainPresenter::OnWindow(const std::function<void()>& call) {
  if (std::this_thread::get_id() == window_thread_)
    call();
  else
    view_.CallOnWindowThread(call);
}

// ---- FrontEnd ------------------------------------------------------------------------

void MainPresenter::AddLogLine(const std::string& line) {
  OnWindow([&] {
    // A new line goes after the last one; only a cleared log with nothing typed into it
    // since has no line to go after (an empty log is also what the log's one empty line at
    // start looks like). Names in a line (the port, the image) may hold control
    // characters: they show escaped.
    const bool after_a_line = log_has_lines_ || !view_.LogEmpty();
    view_.AppendToLog((after_a_line ? "\n" : "") + Printable(WithPlainLineBreaks(line)));
    log_has_lines_ = true;
  });
}

void MainPresenter::ClearLog() {
  OnWindow([&] {
    view_.ClearLogText();
    log_has_lines_ = false;
  });
}

DialogResult MainPresenter::ShowBox(BoxKind kind, const std::string& text, bool with_cancel) {
  DialogResult result = DialogResult::Ok;
  OnWindow([&] { result = view_.ShowBox(kind, WithPlainLineBreaks(text), with_cancel); });
  return result;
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
  TransferSpeed speed = TransferSpeed::VerySlow;
  OnWindow([&] {
    // Neither of the first two checked: the third is.
    if (view_.IsChecked("NormalRadioButton"))
      speed = TransferSpeed::Normal;
    else if (view_.IsChecked("SlowRadioButton"))
      speed = TransferSpeed::Slow;
  });
  return speed;
}

bool MainPresenter::DebugModeChecked() {
  bool checked = false;
  OnWindow([&] { checked = view_.IsChecked("DebugCheckBox"); });
  return checked;
}

void MainPresenter::SetProgressMax(int max) {
  OnWindow([&] {
    progress_max_ = max;
    view_.SetProgressRange(std::max(max, 0));
    view_.SetProgressPosition(0);
  });
}

void MainPresenter::SetProgressPosition(int position) {
  OnWindow([&] { view_.SetProgressPosition(std::clamp(position, 0, std::max(progress_max_, 0))); });
}

void MainPresenter::ShowTurnOn() {
  turn_on_shown_ = true;
  OnWindow([&] { view_.ShowTurnOn(); });
}

void MainPresenter::HideTurnOn() {
  // The recorder's announcement came.
  if (turn_on_shown_) recorder_answered_ = true;
  OnWindow([&] { view_.HideTurnOn(); });
}

void MainPresenter::ProcessMessages() { HandOverQueue::Main().Drain(); }

void MainPresenter::WaitForMessages(std::chrono::steady_clock::time_point deadline) {
  // The hand-overs' wake-up also comes for Cancel (Engine::CancelRequested).
  HandOverQueue::Main().WaitUntil(deadline);
  ProcessMessages();
}

void MainPresenter::WaitForMessagesOrInput(NativeWaitable port_ready, std::chrono::steady_clock::time_point deadline) {
  WaitForWakeOrReady(HandOverQueue::Main().Ready(), port_ready, deadline);
  ProcessMessages();
}

void MainPresenter::CloseMainWindow() {
  OnWindow([&] { view_.CloseWindow(); });
}

void MainPresenter::EndProcess(int exit_code, EndReason reason) {
  if (std::this_thread::get_id() != window_thread_) throw RunEndsProcess{exit_code, reason};
  EndNow(exit_code, reason);
  // A test's hook returned: nothing of the call goes on after the end.
  throw RunEndsProcess{exit_code, reason};
}

void MainPresenter::EndNow(int exit_code, EndReason reason) {
  // What the program wrote reaches its files and pipes before the process ends.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  if (hooks_.end_process) {
    hooks_.end_process(exit_code, reason);
    return;
  }
  std::exit(exit_code);
}

}  // namespace zandrel
