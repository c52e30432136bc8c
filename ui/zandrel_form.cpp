#include "ui/zandrel_form.h"

#include <QAbstractEventDispatcher>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/handover.h"
#include "base/line_breaks.h"
#include "base/printable.h"
#include "base/program_location.h"
#include "engine/port_access_advice.h"
#include "serial/port_list.h"
#include "ui/command_line.h"
#include "ui/form_design.h"
#include "ui/form_rules.h"
#include "ui/qt_form_layout.h"
#include "ui/turn_on.h"
#include "ui_zandrel_form.h"

namespace zandrel {

namespace {

// Port names and file names are byte strings in the engine; on screen they are the
// locale's text.
QString FromBytes(const std::string& bytes) { return QFile::decodeName(QByteArray::fromStdString(bytes)); }
std::string ToBytes(const QString& text) { return QFile::encodeName(text).toStdString(); }

}  // namespace

QString DisplayText(const std::string& text) { return QString::fromStdString(WithPlainLineBreaks(text)); }

TZandrelMain::TZandrelMain(const std::vector<std::string>& args, Hooks hooks, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::TZandrelMain>()), hooks_(std::move(hooks)) {
  if (!hooks_.scan_ports) hooks_.scan_ports = [] { return ScanComPorts(); };
  if (!hooks_.program_location) hooks_.program_location = [] { return ProgramLocation(); };

  InstallFontSubstitutes();
  ui_->setupUi(this);
  ApplyMainDesign(this);
  SetUpPortBox();
  CreateOpenDialog();
  ConnectControls();
  WatchHandOvers();
  WatchIdleMoments();

  FormCreate(args);

  turn_on_form_ = new TTurnOnForm(this);
  turn_on_form_->setObjectName("TurnOnForm");
}

TZandrelMain::~TZandrelMain() = default;

const Ui::TZandrelMain& TZandrelMain::Form() const { return *ui_; }

// ---- Setting up --------------------------------------------------------------------

// Reads the command line, fills the port list and completes the version label.
void TZandrelMain::FormCreate(const std::vector<std::string>& args) {
  ParseCommandLine(engine, args);  // may show the usage message and end the process
  RefreshPortList();
  ui_->Label1->setText(QString::fromStdString(VersionCaption(ui_->Label1->text().toStdString())));
  ui_->Label4->setText(
      QString::fromStdString(ReadmeCaption(ui_->Label4->text().toStdString(), hooks_.program_location())));
  for (const design::Control& control : design::MainControls()) {
    if (design::GrowsToText(control))
      AutoSizeLabel(findChild<QLabel*>(QString::fromUtf8(control.name.data(), static_cast<qsizetype>(control.name.size())),
                                       Qt::FindDirectChildrenOnly));
  }
  // The file name label keeps its width (a long name is cut off) but is one line high.
  QLabel* file_name = ui_->HdfFileNameLabel;
  file_name->ensurePolished();
  // The height a line of text takes as the label lays it out, which may exceed the font's
  // own height by its leading.
  const int line = file_name->fontMetrics().size(0, "Xg").height();
  file_name->resize(file_name->width(), std::max({file_name->height(), file_name->fontMetrics().height(), line}));
}

void TZandrelMain::SetUpPortBox() {
  // Typed text is kept in the edit field but never added to the list (the form's insert
  // policy), and there is no completion that would pick an entry behind the user's back.
  QComboBox* box = ui_->SerialPortComboBox;
  box->setCompleter(nullptr);
  box->lineEdit()->installEventFilter(this);
  // When the edit field loses focus (Tab, a click elsewhere, another window) the combo box
  // would select the entry whose text equals the typed text and report it as activated,
  // as if it had been chosen from the list. Only the list names a port here, so the box
  // does not follow the end of editing at all.
  QObject::disconnect(box->lineEdit(), &QLineEdit::editingFinished, box, nullptr);
}

void TZandrelMain::CreateOpenDialog() {
  open_dialog_ = new QFileDialog(this);
  open_dialog_->setObjectName("OpenDialog");
  open_dialog_->setAcceptMode(QFileDialog::AcceptOpen);
  open_dialog_->setFileMode(QFileDialog::AnyFile);  // the file need not exist yet
  // Image names end in ".hdf" in any case (FIRMWARE.HDF as often as not), and Linux file
  // names are case-sensitive: the filter takes every spelling.
  open_dialog_->setNameFilter("hdf (*.[hH][dD][fF])");
  open_dialog_->setOption(QFileDialog::HideNameFilterDetails);
  // No default suffix: a name typed without one stays as typed, so that the image check
  // can find NAME.hdf or else NAME.HDF (ResolveHdfFileName).
}

void TZandrelMain::ConnectControls() {
  connect(ui_->HdfFileButton, &QPushButton::clicked, this, &TZandrelMain::HdfFileButtonClick);
  connect(ui_->StartButton, &QPushButton::clicked, this, &TZandrelMain::StartButtonClick);
  connect(ui_->CancelButton, &QPushButton::clicked, this, &TZandrelMain::CancelButtonClick);
  connect(ui_->CableTestButton, &QPushButton::clicked, this, &TZandrelMain::CableTestButtonClick);
  connect(ui_->RescanSerialButton, &QPushButton::clicked, this, &TZandrelMain::RescanSerialButtonClick);
  connect(ui_->SerialPortComboBox, &QComboBox::activated, this, &TZandrelMain::SerialPortComboBoxChange);
  connect(ui_->SerialPortComboBox->lineEdit(), &QLineEdit::textEdited, this, &TZandrelMain::SerialPortTextEdited);
}

void TZandrelMain::WatchHandOvers() {
  // The queue's wake-up is an eventfd on Linux, readable while calls are queued. Draining
  // resets it, so the notifier fires once per batch. Besides the idle loop this covers the
  // pumps of the byte link and every modal box, which all run the main thread's loop.
  const int ready = static_cast<int>(HandOverQueue::Main().Ready().Native());
  auto* notifier = new QSocketNotifier(ready, QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [] { HandOverQueue::Main().Drain(); });
}

void TZandrelMain::WatchIdleMoments() {
  // aboutToBlock comes as the event loop is about to wait. The reminder is posted rather
  // than shown from inside the dispatcher, and only while it is still due, so the loop
  // can go to sleep.
  connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this, [this] {
    if (!engine.ShowPowerOffReminder || reminder_posted_ || !isVisible()) return;
    reminder_posted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          reminder_posted_ = false;
          ApplicationEvents1Idle();
        },
        Qt::QueuedConnection);
  });
}

// ---- Handlers ----------------------------------------------------------------------

void TZandrelMain::ApplicationEvents1Idle() { ShowPowerOffReminderIfDue(engine); }

void TZandrelMain::CancelButtonClick() {
  engine.CancelRequested();
  close();
}

bool TZandrelMain::RunOpenDialog() {
  const bool accepted =
      hooks_.run_open_dialog ? hooks_.run_open_dialog(*open_dialog_) : open_dialog_->exec() == QDialog::Accepted;
  // Return in the file name field accepts the dialog while its completion popup may still
  // be up (or come up as the folder listing arrives). A popup left behind takes the next
  // click anywhere, so that click would only close it: close it now.
  for (QCompleter* completer : open_dialog_->findChildren<QCompleter*>()) {
    if (QAbstractItemView* popup = completer->popup(); popup->isVisible()) popup->hide();
  }
  return accepted;
}

void TZandrelMain::HdfFileButtonClick() {
  if (!RunOpenDialog()) return;
  const QStringList files = open_dialog_->selectedFiles();
  if (files.isEmpty() || files.first().isEmpty()) return;
  const QString path = files.first();
  engine.HdfFileName = ToBytes(path);
  ui_->HdfFileNameLabel->setText(QFileInfo(path).fileName());
  UpdateStartButton();
}

void TZandrelMain::SerialPortComboBoxChange() {
  const int index = ui_->SerialPortComboBox->currentIndex();
  engine.SerialPortName = index < 0 ? std::string() : ToBytes(ui_->SerialPortComboBox->itemText(index));
  UpdateStartButton();
}

bool TZandrelMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui_->SerialPortComboBox->lineEdit() && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TZandrelMain::SerialPortTextEdited(const QString& text) {
  QComboBox* box = ui_->SerialPortComboBox;
  if (box->currentIndex() >= 0) {
    QLineEdit* edit = box->lineEdit();
    const int cursor = edit->cursorPosition();
    box->setCurrentIndex(-1);  // also empties the edit field
    edit->setText(text);
    edit->setCursorPosition(cursor);
  }
  SerialPortComboBoxChange();
}

void TZandrelMain::StartButtonClick() { RunPumpingHandler(&Engine::StartButtonClick); }

void TZandrelMain::CableTestButtonClick() { RunPumpingHandler(&Engine::CableTestButtonClick); }

void TZandrelMain::RescanSerialButtonClick() { RefreshPortList(); }

void TZandrelMain::RefreshPortList() {
  QComboBox* box = ui_->SerialPortComboBox;
  box->clear();
  box->clearEditText();
  const PortScan scan = hooks_.scan_ports();
  for (const std::string& name : TakePortScan(engine, scan, NoAccessAdvice(scan), access_advice_))
    box->addItem(FromBytes(name));
  if (box->count() > 0) box->setCurrentIndex(0);
}

void TZandrelMain::UpdateStartButton() {
  ui_->StartButton->setEnabled(StartEnabled(engine));
}

void TZandrelMain::RunPumpingHandler(void (Engine::*handler)()) {
  ++pumping_handlers_;
  try {
    (engine.*handler)();
  } catch (...) {  // a replaced EndProcess unwinds through here
    --pumping_handlers_;
    throw;
  }
  --pumping_handlers_;
  if (pumping_handlers_ == 0 && close_pending_) {
    close_pending_ = false;
    close();
  }
}

// ---- Window events -----------------------------------------------------------------

void TZandrelMain::closeEvent(QCloseEvent* event) {
  // An upload or cable test pumps messages from inside its click; the window closes (and
  // the program ends) once that handler has returned to the event loop.
  if (pumping_handlers_ > 0) {
    close_pending_ = true;
    event->ignore();
    return;
  }
  turn_on_form_->hide();
  event->accept();
}

void TZandrelMain::showEvent(QShowEvent* event) {
  if (!centred_ && !event->spontaneous()) {
    centred_ = true;
    if (QScreen* screen = this->screen()) {
      const QRect desktop = screen->availableGeometry();
      move(desktop.center() - QPoint(width() / 2, height() / 2));
    }
  }
  QWidget::showEvent(event);
}

// ---- FrontEnd ----------------------------------------------------------------------

void TZandrelMain::AddLogLine(const std::string& line) {
  // A new line goes after the last one; only a cleared log has no line to go after (an
  // empty document is also what the log's one empty line at start looks like).
  QPlainTextEdit* log = ui_->Memo;
  QScrollBar* scroll = log->verticalScrollBar();
  const bool follow = scroll->value() == scroll->maximum();
  QTextCursor cursor(log->document());
  cursor.movePosition(QTextCursor::End);
  if (log_has_lines_ || !log->document()->isEmpty()) cursor.insertBlock();
  // Names in a line (the port, the image) may hold control characters.
  cursor.insertText(QString::fromStdString(Printable(WithPlainLineBreaks(line))));
  log_has_lines_ = true;
  if (follow) scroll->setValue(scroll->maximum());
}

void TZandrelMain::ClearLog() {
  ui_->Memo->clear();
  log_has_lines_ = false;
}

DialogResult TZandrelMain::ShowBox(BoxKind kind, const std::string& text, bool with_cancel) {
  const QString shown = DisplayText(text);
  if (hooks_.message_box) return hooks_.message_box(kind, shown, with_cancel);

  QMessageBox box(this);
  box.setTextFormat(Qt::PlainText);
  box.setText(shown);
  switch (kind) {
    case BoxKind::Message:
      box.setIcon(QMessageBox::NoIcon);
      box.setWindowTitle(QGuiApplication::applicationDisplayName());
      break;
    case BoxKind::Information:
      box.setIcon(QMessageBox::Information);
      box.setWindowTitle("Information");
      break;
    case BoxKind::Error:
      box.setIcon(QMessageBox::Critical);
      box.setWindowTitle("Error");
      break;
  }
  box.setStandardButtons(with_cancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok);
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(with_cancel ? QMessageBox::Cancel : QMessageBox::Ok);
  // Escape and the close box give the escape button's answer.
  return box.exec() == QMessageBox::Ok ? DialogResult::Ok : DialogResult::Cancel;
}

void TZandrelMain::ShowMessage(const std::string& text) { ShowBox(BoxKind::Message, text, false); }

DialogResult TZandrelMain::ShowInformation(const std::string& text, bool with_cancel) {
  return ShowBox(BoxKind::Information, text, with_cancel);
}

void TZandrelMain::ShowError(const std::string& text) { ShowBox(BoxKind::Error, text, false); }

TransferSpeed TZandrelMain::Speed() {
  if (ui_->NormalRadioButton->isChecked()) return TransferSpeed::Normal;
  if (ui_->SlowRadioButton->isChecked()) return TransferSpeed::Slow;
  return TransferSpeed::VerySlow;
}

bool TZandrelMain::DebugModeChecked() { return ui_->DebugCheckBox->isChecked(); }

void TZandrelMain::SetProgressMax(int max) {
  // A bar whose maximum equals its minimum would show Qt's busy animation; an empty range
  // shows an empty bar instead.
  progress_max_ = max;
  ui_->ProgressBar->setRange(0, std::max(max, 1));
  ui_->ProgressBar->setValue(0);
}

void TZandrelMain::SetProgressPosition(int position) {
  ui_->ProgressBar->setValue(std::clamp(position, 0, std::max(progress_max_, 0)));
}

void TZandrelMain::ShowTurnOn() {
  const QRect frame = frameGeometry();
  turn_on_form_->move(frame.center() - QPoint(turn_on_form_->width() / 2, turn_on_form_->height() / 2));
  turn_on_form_->show();
  turn_on_form_->raise();
}

void TZandrelMain::HideTurnOn() { turn_on_form_->hide(); }

void TZandrelMain::ProcessMessages() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  HandOverQueue::Main().Drain();
}

void TZandrelMain::WaitForMessages(std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  // Qt's timers count whole milliseconds; rounding down means waking early, never late.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left < milliseconds(1)) {
    ProcessMessages();
    return;
  }
  // The timer only has to wake the dispatcher: a window event or the hand-over notifier
  // wakes it sooner.
  QTimer wake;
  wake.setTimerType(Qt::PreciseTimer);
  wake.setSingleShot(true);
  wake.start(left);
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  HandOverQueue::Main().Drain();
}

void TZandrelMain::CloseMainWindow() { close(); }

void TZandrelMain::EndProcess(int exit_code, EndReason reason) {
  if (hooks_.end_process) hooks_.end_process(exit_code, reason);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::exit(exit_code);
}

}  // namespace zandrel
