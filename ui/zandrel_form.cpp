#include "ui/zandrel_form.h"

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QAbstractItemView>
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
#include <QScreen>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QStyle>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/line_breaks.h"
#include "ui/form_design.h"
#include "ui/port_list_watch.h"
#include "ui/qt_form_layout.h"
#include "ui/turn_on.h"
#include "ui_zandrel_form.h"

namespace zandrel {

namespace {

// Port names and file names are byte strings in the engine; on screen they are the
// locale's text.
QString FromBytes(const std::string& bytes) { return QFile::decodeName(QByteArray::fromStdString(bytes)); }
std::string ToBytes(const QString& text) { return QFile::encodeName(text).toStdString(); }

MainPresenter::Hooks PresenterHooks(const TZandrelMain::Hooks& hooks) {
  MainPresenter::Hooks presenter;
  presenter.scan_ports = hooks.scan_ports;
  presenter.program_location = hooks.program_location;
  presenter.end_process = hooks.end_process;
  return presenter;
}

}  // namespace

QString DisplayText(const std::string& text) { return QString::fromStdString(WithPlainLineBreaks(text)); }

TZandrelMain::TZandrelMain(const std::vector<std::string>& args, Hooks hooks, QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::TZandrelMain>()),
      hooks_(std::move(hooks)),
      presenter_(*this, link_, PresenterHooks(hooks_)) {
  InstallFontSubstitutes();
  ui_->setupUi(this);
  ApplyMainDesign(this);
  SetUpPortBox();
  SetUpKeysAndContrast();
  CreateOpenDialog();
  ConnectControls();
  WatchIdleMoments();
  WatchDevices();

  presenter_.FormCreate(args);  // may show the usage message and end the process

  turn_on_form_ = new TTurnOnForm(this);
  turn_on_form_->setObjectName("TurnOnForm");
}

TZandrelMain::~TZandrelMain() {
  // A run still going is stopped while the window can still serve its calls; a port scan
  // under way is waited for (its opens are bounded) and shows nothing.
  presenter_.StopExchange();
  presenter_.StopPortScan();
}

const Ui::TZandrelMain& TZandrelMain::Form() const { return *ui_; }

QWidget* TZandrelMain::Control(std::string_view name) const {
  return findChild<QWidget*>(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())),
                             Qt::FindDirectChildrenOnly);
}

// ---- Setting up --------------------------------------------------------------------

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

void TZandrelMain::SetUpKeysAndContrast() {
  // Return and Enter press the focused button, as Space does (outside a dialog Qt's
  // buttons take Space alone).
  for (QPushButton* button :
       {ui_->HdfFileButton, ui_->StartButton, ui_->CancelButton, ui_->CableTestButton, ui_->RescanSerialButton})
    button->installEventFilter(this);
  // A dark palette draws the empty circle of a radio button and the empty box of a check
  // box in nearly the window's own colour: give their insides the light of a text field
  // on a dark background, so that they stand out.
  const QColor window = palette().color(QPalette::Window);
  if (window.lightness() < 128) {
    for (QWidget* indicator : std::initializer_list<QWidget*>{ui_->NormalRadioButton, ui_->SlowRadioButton,
                                                              ui_->VerySlowRadioButton, ui_->DebugCheckBox}) {
      QPalette contrast = indicator->palette();
      contrast.setColor(QPalette::Base, window.lighter(300));
      contrast.setColor(QPalette::Button, window.lighter(300));
      indicator->setPalette(contrast);
    }
  }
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
  MainPresenter* p = &presenter_;
  connect(ui_->HdfFileButton, &QPushButton::clicked, this, [p] { p->HdfFileButtonClick(); });
  connect(ui_->StartButton, &QPushButton::clicked, this, [p] { p->StartButtonClick(); });
  connect(ui_->CancelButton, &QPushButton::clicked, this, [p] { p->CancelButtonClick(); });
  connect(ui_->CableTestButton, &QPushButton::clicked, this, [p] { p->CableTestButtonClick(); });
  connect(ui_->RescanSerialButton, &QPushButton::clicked, this, [p] { p->RescanSerialButtonClick(); });
  connect(ui_->SerialPortComboBox, &QComboBox::activated, this, [p] { p->SerialPortComboBoxChange(); });
  connect(ui_->SerialPortComboBox->lineEdit(), &QLineEdit::textEdited, this, &TZandrelMain::SerialPortTextEdited);
  // The box is narrow (129 layout units): a long name (/dev/serial/by-id/...) shows only
  // its start; its tooltip gives the whole of it.
  connect(ui_->SerialPortComboBox, &QComboBox::currentTextChanged, this,
          [this](const QString& text) { ui_->SerialPortComboBox->setToolTip(text); });
}

void TZandrelMain::WatchDevices() {
  port_watch_ = std::make_unique<PortListWatch>(hooks_.device_folder.empty() ? "/dev" : hooks_.device_folder);
  if (port_watch_->Descriptor() < 0) return;  // no watch to be had: Rescan alone
  // Devices come in bursts (an adapter's node, then its group and mode, its links): one
  // scan once the burst is over.
  rescan_timer_ = new QTimer(this);
  rescan_timer_->setSingleShot(true);
  rescan_timer_->setInterval(kDeviceSettleMs);
  connect(rescan_timer_, &QTimer::timeout, this, [this] { presenter_.DevicesChanged(); });
  auto* notifier = new QSocketNotifier(port_watch_->Descriptor(), QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [this] {
    if (port_watch_->TakeChanges()) rescan_timer_->start();
  });
}

void TZandrelMain::WatchIdleMoments() {
  // aboutToBlock comes as the event loop is about to wait. The reminder is posted rather
  // than shown from inside the dispatcher, and only while it is still due, so the loop
  // can go to sleep.
  connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this, [this] {
    if (!presenter_.choices.ShowPowerOffReminder || reminder_posted_ || !isVisible()) return;
    reminder_posted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          reminder_posted_ = false;
          presenter_.ApplicationEvents1Idle();
        },
        Qt::QueuedConnection);
  });
}

// ---- Handlers ----------------------------------------------------------------------

bool TZandrelMain::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const auto* key_event = static_cast<QKeyEvent*>(event);
    const int key = key_event->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    if (watched == ui_->SerialPortComboBox->lineEdit() && enter) return true;
    if (auto* button = qobject_cast<QPushButton*>(watched); button && enter && !key_event->isAutoRepeat()) {
      if (button->isEnabled()) button->animateClick();
      return true;
    }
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
  presenter_.SerialPortComboBoxChange();
}

// ---- Window events -----------------------------------------------------------------

void TZandrelMain::closeEvent(QCloseEvent* event) {
  if (!presenter_.MayClose()) {
    event->ignore();
    return;
  }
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

// ---- MainView ----------------------------------------------------------------------

void TZandrelMain::SetText(std::string_view control, const std::string& text) {
  SetCaption(Control(control), FromBytes(text));
}

void TZandrelMain::SetEnabled(std::string_view control, bool enabled) { Control(control)->setEnabled(enabled); }

bool TZandrelMain::IsChecked(std::string_view control) {
  auto* button = qobject_cast<QAbstractButton*>(Control(control));
  return button != nullptr && button->isChecked();
}

void TZandrelMain::FitLabels() {
  for (const design::Control& control : design::MainControls()) {
    if (design::GrowsToText(control)) AutoSizeLabel(static_cast<QLabel*>(Control(control.name)));
  }
  // The file name label keeps its width (a long name is cut off) but is one line high.
  QLabel* file_name = ui_->HdfFileNameLabel;
  file_name->ensurePolished();
  // The height a line of text takes as the label lays it out, which may exceed the font's
  // own height by its leading.
  const int line = file_name->fontMetrics().size(0, "Xg").height();
  file_name->resize(file_name->width(), std::max({file_name->height(), file_name->fontMetrics().height(), line}));
}

bool TZandrelMain::LogEmpty() { return ui_->Memo->document()->isEmpty(); }

void TZandrelMain::AppendToLog(const std::string& text) {
  QPlainTextEdit* log = ui_->Memo;
  QScrollBar* scroll = log->verticalScrollBar();
  const bool follow = scroll->value() == scroll->maximum();
  QTextCursor cursor(log->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(QString::fromStdString(text));  // each "\n" starts a new block
  if (follow) scroll->setValue(scroll->maximum());
}

void TZandrelMain::ClearLogText() { ui_->Memo->clear(); }

void TZandrelMain::SetProgressRange(int max) {
  // A bar whose maximum equals its minimum would show Qt's busy animation; an empty range
  // shows an empty bar instead.
  ui_->ProgressBar->setRange(0, std::max(max, 1));
}

void TZandrelMain::SetProgressPosition(int position) { ui_->ProgressBar->setValue(position); }

void TZandrelMain::ShowPorts(const std::vector<std::string>& ports) {
  QComboBox* box = ui_->SerialPortComboBox;
  box->clear();
  box->clearEditText();
  int widest = 0;
  for (const std::string& name : ports) {
    const QString text = FromBytes(name);
    box->addItem(text);
    box->setItemData(box->count() - 1, text, Qt::ToolTipRole);
    widest = std::max(widest, box->view()->fontMetrics().horizontalAdvance(text));
  }
  // The list drops down as wide as its longest name (a by-id name's middle holds the
  // adapter's serial number), however narrow the box.
  const int frame = 2 * box->view()->frameWidth() + box->view()->style()->pixelMetric(QStyle::PM_ScrollBarExtent) +
                    4 * box->view()->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 16;
  box->view()->setMinimumWidth(std::max(box->width(), widest + frame));
  if (box->count() > 0) box->setCurrentIndex(0);
  box->setToolTip(box->currentText());
}

int TZandrelMain::SelectedPort() { return ui_->SerialPortComboBox->currentIndex(); }

std::optional<ChosenFile> TZandrelMain::RunOpenDialog() {
  const bool accepted =
      hooks_.run_open_dialog ? hooks_.run_open_dialog(*open_dialog_) : open_dialog_->exec() == QDialog::Accepted;
  // Return in the file name field accepts the dialog while its completion popup may still
  // be up (or come up as the folder listing arrives). A popup left behind takes the next
  // click anywhere, so that click would only close it: close it now.
  for (QCompleter* completer : open_dialog_->findChildren<QCompleter*>()) {
    if (QAbstractItemView* popup = completer->popup(); popup->isVisible()) popup->hide();
  }
  if (!accepted) return std::nullopt;
  const QStringList files = open_dialog_->selectedFiles();
  if (files.isEmpty() || files.first().isEmpty()) return std::nullopt;
  const QString path = files.first();
  return ChosenFile{ToBytes(path), ToBytes(QFileInfo(path).fileName())};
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
      break;
    case BoxKind::Information:
      box.setIcon(QMessageBox::Information);
      break;
    case BoxKind::Error:
      box.setIcon(QMessageBox::Critical);
      break;
  }
  const std::string title = QGuiApplication::applicationDisplayName().toStdString();
  box.setWindowTitle(QString::fromStdString(std::string(BoxCaption(kind, title))));
  box.setStandardButtons(with_cancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok);
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(with_cancel ? QMessageBox::Cancel : QMessageBox::Ok);
  // Escape and the close box give the escape button's answer.
  return box.exec() == QMessageBox::Ok ? DialogResult::Ok : DialogResult::Cancel;
}

void TZandrelMain::ShowTurnOn() {
  const QRect frame = frameGeometry();
  turn_on_form_->move(frame.center() - QPoint(turn_on_form_->width() / 2, turn_on_form_->height() / 2));
  turn_on_form_->show();
  turn_on_form_->raise();
}

void TZandrelMain::HideTurnOn() {
  // The dialog comes after the form is created; a close before that has none to hide.
  if (turn_on_form_ != nullptr) turn_on_form_->hide();
}

bool TZandrelMain::WindowShown() { return isVisible(); }

void TZandrelMain::CloseWindow() { close(); }

void TZandrelMain::CallOnWindowThread(const std::function<void()>& call) {
  bool done = false;
  {
    std::lock_guard lock(calls_mutex_);
    pending_calls_.push_back({call, &done});
  }
  // A queued call runs in whatever loop the window's thread is in: the idle loop, a box's,
  // the file dialog's.
  QMetaObject::invokeMethod(this, "RunPendingCalls", Qt::QueuedConnection);
  std::unique_lock lock(calls_mutex_);
  calls_done_.wait(lock, [&] { return done; });
}

void TZandrelMain::PostToWindowThread(std::function<void()> call) {
  {
    std::lock_guard lock(calls_mutex_);
    pending_calls_.push_back({std::move(call), nullptr});
  }
  QMetaObject::invokeMethod(this, "RunPendingCalls", Qt::QueuedConnection);
}

void TZandrelMain::RunPendingCalls() {
  for (;;) {
    PendingCall next;
    {
      std::lock_guard lock(calls_mutex_);
      if (pending_calls_.empty()) return;
      next = std::move(pending_calls_.front());
      pending_calls_.pop_front();
    }
    next.call();
    if (next.done != nullptr) {
      std::lock_guard lock(calls_mutex_);
      *next.done = true;
      calls_done_.notify_all();
    }
  }
}

void TZandrelMain::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void TZandrelMain::WaitForMessages(std::chrono::milliseconds longest) {
  // The timer only has to wake the dispatcher: a window event or a call from the
  // exchange's thread wakes it sooner.
  QTimer wake;
  wake.setTimerType(Qt::PreciseTimer);
  wake.setSingleShot(true);
  wake.start(longest);
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

}  // namespace zandrel
