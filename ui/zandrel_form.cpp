#include "ui/zandrel_form.h"

#include <QAbstractEventDispatcher>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/handover.h"
#include "base/line_breaks.h"
#include "engine/command_line.h"
#include "serial/com_port.h"
#include "ui/form_fonts.h"
#include "ui/turn_on.h"
#include "ui_zandrel_form.h"

namespace zandrel {

namespace {

const char* const kPowerOffReminder =
    "Please ensure that the Humax is turned off using the switch at the back";

// Port names and file names are byte strings in the engine; on screen they are the
// locale's text.
QString FromBytes(const std::string& bytes) { return QFile::decodeName(QByteArray::fromStdString(bytes)); }
std::string ToBytes(const QString& text) { return QFile::encodeName(text).toStdString(); }

}  // namespace

QString DisplayText(const std::string& text) { return QString::fromStdString(WithPlainLineBreaks(text)); }

TZandrelMain::TZandrelMain(const std::vector<std::string>& args, Hooks hooks, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::TZandrelMain>()), hooks_(std::move(hooks)) {
  if (!hooks_.list_ports) hooks_.list_ports = ListComPorts;

  InstallFontSubstitutes();
  ui_->setupUi(this);
  ProgressBar = ui_->ProgressBar;
  HdfFileButton = ui_->HdfFileButton;
  StartButton = ui_->StartButton;
  CancelButton = ui_->CancelButton;
  SerialPortComboBox = ui_->SerialPortComboBox;
  Label1 = ui_->Label1;
  Label2 = ui_->Label2;
  Label3 = ui_->Label3;
  Label4 = ui_->Label4;
  Label5 = ui_->Label5;
  SerialPortLabel = ui_->SerialPortLabel;
  Memo = ui_->Memo;
  HdfFileNameLabel = ui_->HdfFileNameLabel;
  Label6 = ui_->Label6;
  DebugCheckBox = ui_->DebugCheckBox;
  TransferSpeedRadioGroup = ui_->TransferSpeedRadioGroup;
  NormalRadioButton = ui_->NormalRadioButton;
  SlowRadioButton = ui_->SlowRadioButton;
  VerySlowRadioButton = ui_->VerySlowRadioButton;
  CableTestButton = ui_->CableTestButton;
  RescanSerialButton = ui_->RescanSerialButton;

  SetFontPixelHeight(this, 12);
  SetFontPixelHeight(Label1, 18);
  for (QLabel* label : {Label1, Label2, Label3, Label4, Label5, SerialPortLabel, Label6})
    AutoSizeLabel(label);
  // The file name label keeps its width (a long name is cut off) but is one line high.
  HdfFileNameLabel->resize(HdfFileNameLabel->width(),
                           std::max(HdfFileNameLabel->height(), HdfFileNameLabel->fontMetrics().height()));

  // The port box: typed text is kept in the edit field but never added to the list, and
  // there is no completion that would pick an entry behind the user's back.
  SerialPortComboBox->setCompleter(nullptr);
  // Return in the edit field would select an entry whose text equals what was typed:
  // typed text never names a port, so the key is swallowed there.
  SerialPortComboBox->lineEdit()->installEventFilter(this);

  OpenDialog = new QFileDialog(this);
  OpenDialog->setObjectName("OpenDialog");
  OpenDialog->setAcceptMode(QFileDialog::AcceptOpen);
  OpenDialog->setFileMode(QFileDialog::AnyFile);  // the file need not exist yet
  OpenDialog->setNameFilter("hdf (*.hdf)");
  OpenDialog->setOption(QFileDialog::HideNameFilterDetails);
  OpenDialog->setDefaultSuffix("hdf");

  connect(HdfFileButton, &QPushButton::clicked, this, &TZandrelMain::HdfFileButtonClick);
  connect(StartButton, &QPushButton::clicked, this, &TZandrelMain::StartButtonClick);
  connect(CancelButton, &QPushButton::clicked, this, &TZandrelMain::CancelButtonClick);
  connect(CableTestButton, &QPushButton::clicked, this, &TZandrelMain::CableTestButtonClick);
  connect(RescanSerialButton, &QPushButton::clicked, this, &TZandrelMain::RescanSerialButtonClick);
  connect(SerialPortComboBox, &QComboBox::activated, this, &TZandrelMain::SerialPortComboBoxChange);
  connect(SerialPortComboBox->lineEdit(), &QLineEdit::textEdited, this,
          &TZandrelMain::SerialPortTextEdited);

  // Hand-overs from the serial workers run whenever the main thread's event loop runs:
  // the idle loop, the pumps of the byte link, and every modal box.
  hand_over_notifier_ =
      new QSocketNotifier(HandOverQueue::Main().NotifyFd(), QSocketNotifier::Read, this);
  connect(hand_over_notifier_, &QSocketNotifier::activated, this,
          [] { HandOverQueue::Main().Drain(); });

  // Idle moments: the event loop is about to wait. The reminder is posted rather than shown
  // from inside the dispatcher, and only while it is still due, so the loop can sleep.
  connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this,
          [this] {
            if (!engine.ShowPowerOffReminder || idle_posted_ || !isVisible()) return;
            idle_posted_ = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                  idle_posted_ = false;
                  ApplicationEvents1Idle();
                },
                Qt::QueuedConnection);
          });

  FormCreate(args);

  TurnOnForm = new TTurnOnForm(this);
  TurnOnForm->setObjectName("TurnOnForm");
}

TZandrelMain::~TZandrelMain() = default;

void TZandrelMain::FormCreate(const std::vector<std::string>& args) {
  ParseCommandLine(engine, args);
  RefreshPortList();
  Label1->setText(Label1->text() + kVersionText);
  AutoSizeLabel(Label1);
}

// ---- Handlers ----------------------------------------------------------------------

void TZandrelMain::ApplicationEvents1Idle() {
  if (!engine.ShowPowerOffReminder) return;
  // Cleared before the box shows: the box's own loop has idle moments of its own.
  engine.ShowPowerOffReminder = false;
  ShowInformation(kPowerOffReminder, false);
}

void TZandrelMain::CancelButtonClick() {
  engine.CancelRequested();
  close();
}

void TZandrelMain::HdfFileButtonClick() {
  const bool accepted = hooks_.run_open_dialog
                            ? hooks_.run_open_dialog(*OpenDialog)
                            : OpenDialog->exec() == QDialog::Accepted;
  if (!accepted) return;
  const QStringList files = OpenDialog->selectedFiles();
  if (files.isEmpty() || files.first().isEmpty()) return;
  const QString path = files.first();
  engine.HdfFileName = ToBytes(path);
  HdfFileNameLabel->setText(QFileInfo(path).fileName());
  ApplyStartRule();
}

void TZandrelMain::SerialPortComboBoxChange() {
  const int index = SerialPortComboBox->currentIndex();
  engine.SerialPortName = index < 0 ? std::string() : ToBytes(SerialPortComboBox->itemText(index));
  ApplyStartRule();
}

bool TZandrelMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == SerialPortComboBox->lineEdit() && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TZandrelMain::SerialPortTextEdited(const QString& text) {
  if (SerialPortComboBox->currentIndex() >= 0) {
    QLineEdit* edit = SerialPortComboBox->lineEdit();
    const int cursor = edit->cursorPosition();
    SerialPortComboBox->setCurrentIndex(-1);  // also empties the edit field
    edit->setText(text);
    edit->setCursorPosition(cursor);
  }
  SerialPortComboBoxChange();
}

void TZandrelMain::StartButtonClick() { RunPumpingHandler(&Engine::StartButtonClick); }

void TZandrelMain::CableTestButtonClick() { RunPumpingHandler(&Engine::CableTestButtonClick); }

void TZandrelMain::RescanSerialButtonClick() { RefreshPortList(); }

void TZandrelMain::RefreshPortList() {
  SerialPortComboBox->clear();
  SerialPortComboBox->clearEditText();
  std::vector<std::string> names;
  hooks_.list_ports(names);
  for (const std::string& name : names) SerialPortComboBox->addItem(FromBytes(name));
  engine.SerialPortName.clear();
  if (SerialPortComboBox->count() > 0) {
    SerialPortComboBox->setCurrentIndex(0);
    engine.SerialPortName = ToBytes(SerialPortComboBox->itemText(0));
  }
}

void TZandrelMain::ApplyStartRule() {
  StartButton->setEnabled(!engine.HdfFileName.empty() && !engine.SerialPortName.empty());
}

void TZandrelMain::RunPumpingHandler(void (Engine::*handler)()) {
  ++pumping_handlers_;
  try {
    (engine.*handler)();
  } catch (...) {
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
  TurnOnForm->hide();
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
  QScrollBar* scroll = Memo->verticalScrollBar();
  const bool follow = scroll->value() == scroll->maximum();
  QTextCursor cursor(Memo->document());
  cursor.movePosition(QTextCursor::End);
  if (memo_has_lines_ || !Memo->document()->isEmpty()) cursor.insertBlock();
  cursor.insertText(DisplayText(line));
  memo_has_lines_ = true;
  if (follow) scroll->setValue(scroll->maximum());
}

void TZandrelMain::ClearLog() {
  Memo->clear();
  memo_has_lines_ = false;
}

DialogResult TZandrelMain::Box(BoxKind kind, const std::string& text, bool with_cancel) {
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

void TZandrelMain::ShowMessage(const std::string& text) { Box(BoxKind::Message, text, false); }

DialogResult TZandrelMain::ShowInformation(const std::string& text, bool with_cancel) {
  return Box(BoxKind::Information, text, with_cancel);
}

void TZandrelMain::ShowError(const std::string& text) { Box(BoxKind::Error, text, false); }

TransferSpeed TZandrelMain::Speed() {
  if (NormalRadioButton->isChecked()) return TransferSpeed::Normal;
  if (SlowRadioButton->isChecked()) return TransferSpeed::Slow;
  return TransferSpeed::VerySlow;
}

bool TZandrelMain::DebugModeChecked() { return DebugCheckBox->isChecked(); }

void TZandrelMain::SetProgressMax(int max) {
  // A bar whose maximum equals its minimum would show Qt's busy animation; an empty range
  // shows an empty bar instead.
  progress_max_ = max;
  ProgressBar->setRange(0, std::max(max, 1));
  ProgressBar->setValue(0);
}

void TZandrelMain::SetProgressPosition(int position) {
  ProgressBar->setValue(std::clamp(position, 0, std::max(progress_max_, 0)));
}

void TZandrelMain::ShowTurnOn() {
  const QRect frame = frameGeometry();
  TurnOnForm->move(frame.center() - QPoint(TurnOnForm->width() / 2, TurnOnForm->height() / 2));
  TurnOnForm->show();
  TurnOnForm->raise();
}

void TZandrelMain::HideTurnOn() { TurnOnForm->hide(); }

void TZandrelMain::ProcessMessages() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  HandOverQueue::Main().Drain();
}

void TZandrelMain::WaitForMessages(std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  // Qt's timers count whole milliseconds; rounding down means waking early, never late.
  const auto left =
      std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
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
