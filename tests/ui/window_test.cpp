// The main window on the offscreen platform. Message boxes, the file dialog, the port list
// and the end of the process are replaced through the window's hooks, so nothing blocks
// and nothing ends the test runner. Widgets are reached through the window's generated
// form (Form()), under their object names in the .ui files.

#include <QAbstractEventDispatcher>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTimer>
#include <QtTest>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/handover.h"
#include "engine/port_access_advice.h"
#include "sim/simulator.h"
#include "tests/support/pty.h"
#include "tests/support/temp_folder.h"
#include "ui/turn_on.h"
#include "ui/zandrel_form.h"
#include "ui_turn_on.h"
#include "ui_zandrel_form.h"

using zandrel::BoxKind;
using zandrel::DialogResult;
using zandrel::EndReason;
using zandrel::TZandrelMain;

namespace {

struct EndCalled {
  int code;
  EndReason reason;
};

struct ShownBox {
  BoxKind kind;
  QString text;
  bool with_cancel;
};

// Scripted stand-ins for the window's surroundings.
struct Surroundings {
  std::vector<std::string> ports;
  std::vector<zandrel::SkippedPort> skipped;
  std::vector<ShownBox> boxes;
  std::function<DialogResult(const ShownBox&)> answer = [](const ShownBox&) { return DialogResult::Ok; };
  QString next_file;               // empty: the user cancels the dialog
  std::filesystem::path program;   // where the program lives; empty: the system does not tell
  std::optional<EndCalled> ended;  // how the process would have ended
  // The device folder the window watches: a folder of the test's own, so that devices of
  // the machine that come and go make no scans here. With ports_from_devices set, the
  // scan lists its tty* entries in place of `ports`.
  zandrel::testing::TempFolder devices{"zandrel-devices-"};
  bool ports_from_devices = false;
  std::atomic<int> scans{0};

  TZandrelMain::Hooks Hooks() {
    TZandrelMain::Hooks hooks;
    hooks.scan_ports = [this] {
      ++scans;
      if (!ports_from_devices) return zandrel::PortScan{ports, skipped};
      zandrel::PortScan scan;
      for (const auto& entry : std::filesystem::directory_iterator(devices.Path()))
        if (entry.path().filename().string().starts_with("tty")) scan.ports.push_back(entry.path().string());
      std::sort(scan.ports.begin(), scan.ports.end());
      return scan;
    };
    hooks.device_folder = devices.Path().string();
    hooks.message_box = [this](BoxKind kind, const QString& text, bool with_cancel) {
      boxes.push_back({kind, text, with_cancel});
      return answer(boxes.back());
    };
    hooks.run_open_dialog = [this](QFileDialog& dialog) {
      if (next_file.isEmpty()) return false;
      dialog.selectFile(next_file);
      return true;
    };
    // A run's end comes in the event loop, which must not be unwound: it is noted. The
    // usage message's, from the constructor, unwinds.
    hooks.end_process = [this](int code, EndReason reason) {
      ended = EndCalled{code, reason};
      if (reason == EndReason::Usage) throw EndCalled{code, reason};
    };
    hooks.program_location = [this] { return program; };
    return hooks;
  }

  // The window, once the port list of its start-up has come in.
  std::unique_ptr<TZandrelMain> Window(const std::vector<std::string>& args = {}) {
    auto window = std::make_unique<TZandrelMain>(args, Hooks());
    Scanned(*window);
    return window;
  }

  // Runs the event loop until the port scan under way has shown its list.
  static void Scanned(TZandrelMain& w) { QTRY_VERIFY_WITH_TIMEOUT(!w.Presenter().PortScanRunning(), 30000); }
};

const std::vector<std::string> kTwoPorts = {"/dev/ttyS3", "/dev/ttyUSB12"};

QString PortName(TZandrelMain& w) { return QString::fromStdString(w.Presenter().choices.SerialPortName); }

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void StartUp();
  void UsageEndsBeforeTheWindowShows();
  void ReadmeLabelNamesTheInstalledCopy();
  void Geometry_data();
  void Geometry();
  void EmptyIndicatorsStandOutInADarkPalette();
  void TabOrder();
  void NoCaptionClipped();
  void PortListAndStartButton_data();
  void PortListAndStartButton();
  void FileChoice();
  void UpperCaseImageFoundFromANameWithoutExtension();
  void DialogListsImagesInAnyCase();
  void NoCompletionPopupOutlivesTheDialog();
  void PortsThisUserMayNotOpenAreExplainedOnce();
  void PortsThatComeAndGoShowWithoutAClick();
  void ReminderShownOnceOverTheWindow();
  void CancelEndsTheEventLoopWithZero();
  void CloseWaitsForARunningHandler();
  void TurnOnDialog();
  void LogLines();
  void SpeedAndProgress();
  void DisplayText_data();
  void DisplayText();
  void HandOversRunInTheExchangesPumpsOnly();
  void CableTestOverALoopBack();
  void UploadToTheSimulatedRecorder();
  void FailedStepLogsWhatToTryBeforeItsBox();
};

void WindowTest::StartUp() {
  Surroundings s;
  auto w = s.Window({"-d", "2"});
  QCOMPARE(w->windowTitle(), QString("Zandrel - Update the Software on a Humax PVR9200 series"));
  QCOMPARE(w->Form().Label1->text(), QString("Zandrel Version 1.0.1  Windows 18-06-10"));
  QCOMPARE(w->Presenter().choices.DebugLevel, 2);
  QVERIFY(!w->Presenter().engine.StopRequested());
  QVERIFY(w->Presenter().choices.ShowPowerOffReminder);
  QVERIFY(!w->Form().StartButton->isEnabled());
  QVERIFY(w->Form().NormalRadioButton->isChecked());
  QVERIFY(!w->Form().DebugCheckBox->isChecked());
  QCOMPARE(w->Form().ProgressBar->minimum(), 0);
  QCOMPARE(w->Form().ProgressBar->maximum(), 100);

  QVERIFY(w->TurnOnForm() != nullptr);
  QVERIFY(w->TurnOnForm()->isHidden());
  QVERIFY(!w->TurnOnForm()->isModal());
  QCOMPARE(w->TurnOnForm()->windowTitle(), QString("Turn on"));
  QCOMPARE(w->TurnOnForm()->Form().TurnOnLabel->text(), QString("Now turn on the Humax using the switch at the back."));
  QVERIFY(!(w->TurnOnForm()->windowFlags() & Qt::WindowCloseButtonHint));
  QVERIFY(!(w->TurnOnForm()->windowFlags() & Qt::WindowSystemMenuHint));
  // 369 by 36 design pixels at 108 dpi.
  QCOMPARE(w->TurnOnForm()->minimumSize(), QSize(328, 32));
  QCOMPARE(w->TurnOnForm()->maximumSize(), QSize(328, 32));
  QCOMPARE(w->TurnOnForm()->Form().TurnOnLabel->pos(), QPoint(7, 7));
  QCOMPARE(w->TurnOnForm()->Form().TurnOnLabel->font().pixelSize(), 13);
  QVERIFY(s.boxes.empty());  // the reminder waits for the window to show
}

void WindowTest::UsageEndsBeforeTheWindowShows() {
  Surroundings s;
  try {
    s.Window({"-x"});
    QFAIL("the window was created");
  } catch (const EndCalled& end) {
    QCOMPARE(end.code, 0);
    QCOMPARE(end.reason, EndReason::Usage);
  }
  QCOMPARE(s.boxes.size(), std::size_t{1});
  QCOMPARE(s.boxes[0].kind, BoxKind::Message);
  QCOMPARE(s.boxes[0].text, QString("useage: [-d [0..3]]\nVersion 1.0.1  Windows 18-06-10"));
}

// Run from the build tree the label names the README of the source tree; an installed
// program (<prefix>/bin/zandrel) names <prefix>/share/doc/zandrel/README.md, and the
// label still fits in the window with the Debian package's path.
void WindowTest::ReadmeLabelNamesTheInstalledCopy() {
  QTemporaryDir dir;
  const std::filesystem::path prefix = dir.path().toStdString();
  Surroundings s;
  s.program = prefix / "bin" / "zandrel";
  std::filesystem::create_directories(prefix / "bin");
  QCOMPARE(s.Window()->Form().Label4->text(), QString("See <README.md> for more information."));

  std::filesystem::create_directories(prefix / "share" / "doc" / "zandrel");
  std::ofstream(prefix / "share" / "doc" / "zandrel" / "README.md") << "# Zandrel\n";
  auto w = s.Window();
  QCOMPARE(w->Form().Label4->text(), "See <" + dir.path() + "/share/doc/zandrel/README.md> for more information.");
  w->show();
  const QLabel* label = w->Form().Label4;
  const QString installed = "See </usr/share/doc/zandrel/README.md> for more information.";
  QVERIFY(label->x() + label->fontMetrics().horizontalAdvance(installed) <= w->width());
}

void WindowTest::Geometry_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QRect>("rect");
  QTest::addColumn<bool>("label");  // labels grow to their text: position and width fixed
  auto row = [](const char* name, int x, int y, int w, int h, bool label = false) {
    QTest::newRow(name) << QString(name) << QRect(x, y, w, h) << label;
  };
  // The form's figures (design pixels at 108 dpi) times 96/108, rounded: Label2 is laid
  // out at 20, 48, 385 by 13.
  row("Label2", 18, 43, 342, 12, true);
  row("Label3", 18, 64, 218, 12, true);
  row("Label4", 18, 85, 304, 12, true);
  row("Label5", 18, 107, 220, 12, true);
  row("SerialPortLabel", 21, 135, 101, 12, true);
  row("Label6", 36, 370, 74, 12, true);
  row("HdfFileNameLabel", 213, 220, 172, 12, true);
  row("ProgressBar", 121, 370, 133, 18);
  row("HdfFileButton", 21, 213, 136, 22);
  row("StartButton", 21, 249, 136, 22);
  row("CancelButton", 213, 249, 136, 22);
  row("SerialPortComboBox", 135, 135, 115, 19);
  row("Memo", 21, 284, 342, 72);
  row("DebugCheckBox", 284, 370, 79, 15);
  row("TransferSpeedRadioGroup", 21, 164, 300, 36);
  row("NormalRadioButton", 50, 178, 86, 15);
  row("SlowRadioButton", 135, 178, 79, 15);
  row("VerySlowRadioButton", 220, 178, 79, 15);
  row("CableTestButton", 21, 398, 122, 22);
  row("RescanSerialButton", 263, 135, 108, 22);
}

// In a dark palette the empty circle of a radio button and the empty box of the check
// box must still show: some of their pixels stand well apart from the window's colour.
void WindowTest::EmptyIndicatorsStandOutInADarkPalette() {
  const QPalette saved = QApplication::palette();
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
  dark.setColor(QPalette::Base, QColor(0x24, 0x24, 0x24));
  dark.setColor(QPalette::Button, QColor(0x30, 0x30, 0x30));
  dark.setColor(QPalette::WindowText, Qt::white);
  dark.setColor(QPalette::Text, Qt::white);
  dark.setColor(QPalette::ButtonText, Qt::white);
  QApplication::setPalette(dark);
  Surroundings s;
  auto w = s.Window();
  w->show();
  for (const char* name : {"SlowRadioButton", "VerySlowRadioButton", "DebugCheckBox"}) {
    auto* indicator = w->findChild<QWidget*>(name);
    QVERIFY(indicator != nullptr);
    const QImage image = indicator->grab().toImage();
    int contrast = 0;
    // The indicator sits at the left, as high as the control.
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < std::min(image.width(), image.height()); ++x)
        contrast = std::max(contrast, std::abs(QColor(image.pixel(x, y)).lightness() - 0x30));
    QVERIFY2(contrast >= 80, qPrintable(QString("%1: contrast %2").arg(name).arg(contrast)));
  }
  QApplication::setPalette(saved);
}

void WindowTest::Geometry() {
  QFETCH(QString, name);
  QFETCH(QRect, rect);
  QFETCH(bool, label);
  Surroundings s;
  auto w = s.Window();
  w->show();
  auto* widget = w->findChild<QWidget*>(name);
  QVERIFY(widget != nullptr);
  QCOMPARE(widget->parentWidget(), static_cast<QWidget*>(w.get()));  // radios too
  if (label) {
    QCOMPARE(widget->pos(), rect.topLeft());
    QCOMPARE(widget->width(), rect.width());
    QVERIFY(widget->height() >= rect.height());
  } else {
    QCOMPARE(widget->geometry(), rect);
  }
  // 12 design pixels; the title's 18 become 16.
  QCOMPARE(widget->font().pixelSize(), 11);
  QCOMPARE(w->size(), QSize(391, 440));
}

void WindowTest::TabOrder() {
  Surroundings s;
  auto w = s.Window();
  const QStringList expected = {"ProgressBar",       "HdfFileButton",           "StartButton",
                                "CancelButton",      "SerialPortComboBox",      "Memo",
                                "DebugCheckBox",     "TransferSpeedRadioGroup", "NormalRadioButton",
                                "SlowRadioButton",   "VerySlowRadioButton",     "CableTestButton",
                                "RescanSerialButton"};
  QStringList chain;
  QWidget* at = w->Form().ProgressBar;
  do {
    if (expected.contains(at->objectName())) chain << at->objectName();
    at = at->nextInFocusChain();
  } while (at != w->Form().ProgressBar && chain.size() < expected.size());
  QCOMPARE(chain, expected);
  // Of the three radio buttons, only the checked one takes focus from the Tab key.
  QVERIFY(w->Form().Memo->tabChangesFocus());
}

void WindowTest::NoCaptionClipped() {
  Surroundings s;
  auto w = s.Window();
  w->show();
  const QRect client = w->rect();
  for (QWidget* widget : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (!widget->isWindow()) QVERIFY2(client.contains(widget->geometry()), qPrintable(widget->objectName()));
  }
  QList<QLabel*> labels = w->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
  labels << w->TurnOnForm()->Form().TurnOnLabel;
  for (QLabel* label : labels) {
    const QRect text = label->fontMetrics().boundingRect(label->rect(), label->alignment(), label->text());
    QVERIFY2(
        label->rect().contains(text),
        qPrintable(
            label->objectName() +
            QString(" %1x%2 in %3x%4").arg(text.width()).arg(text.height()).arg(label->width()).arg(label->height())));
  }
  QVERIFY(w->TurnOnForm()->rect().contains(w->TurnOnForm()->Form().TurnOnLabel->geometry()));
  QStyle* style = w->style();
  for (QPushButton* button : w->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
    const int room = button->width() - 2 * style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
    QVERIFY2(button->fontMetrics().horizontalAdvance(button->text()) <= room, qPrintable(button->objectName()));
  }
  for (QRadioButton* radio : w->findChildren<QRadioButton*>()) {
    const int room = radio->width() - style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth) -
                     style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing);
    QVERIFY2(radio->fontMetrics().horizontalAdvance(radio->text()) <= room, qPrintable(radio->objectName()));
  }
  QCheckBox* debug = w->Form().DebugCheckBox;
  QGroupBox* speed = w->Form().TransferSpeedRadioGroup;
  const int box_room = debug->width() - style->pixelMetric(QStyle::PM_IndicatorWidth) -
                       style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
  QVERIFY(debug->fontMetrics().horizontalAdvance(debug->text()) <= box_room);
  QVERIFY(speed->fontMetrics().horizontalAdvance(speed->title()) < speed->width());
}

// Steps: "file" (choose /tmp/zandrel/image.hdf), "pick N" (the user moves the selection to
// entry N with the keyboard), "type X" (the user types X into the box), "enter X" (the box's text becomes X, then
// Return), "leave HOW X" (the box's text becomes X, then focus leaves the box by Tab, Backtab or a click on the
// log), "ports A,B" (the ports present change; "ports" alone: none), "rescan".
void WindowTest::PortListAndStartButton_data() {
  QTest::addColumn<QStringList>("steps");
  QTest::addColumn<QStringList>("entries");
  QTest::addColumn<QString>("port");
  QTest::addColumn<bool>("start");
  const QString s3 = "/dev/ttyS3", u12 = "/dev/ttyUSB12";
  const QStringList both = {s3, u12};
  QTest::newRow("no port, no file") << QStringList{"ports"} << QStringList{} << "" << false;
  QTest::newRow("no port, file") << QStringList{"ports", "file"} << QStringList{} << "" << false;
  QTest::newRow("first port preselected") << QStringList{} << both << s3 << false;
  QTest::newRow("file with a port") << QStringList{"file"} << both << s3 << true;
  QTest::newRow("second picked, no file") << QStringList{"pick 1"} << both << u12 << false;
  QTest::newRow("file, second picked") << QStringList{"file", "pick 1"} << both << u12 << true;
  QTest::newRow("second picked, then file") << QStringList{"pick 1", "file"} << both << u12 << true;
  QTest::newRow("rescan selects the first again") << QStringList{"file", "pick 1", "rescan"} << both << s3 << true;
  QTest::newRow("rescan finding none keeps Start enabled")
      << QStringList{"file", "ports", "rescan"} << QStringList{} << "" << true;
  QTest::newRow("rescan finding ports keeps Start disabled")
      << QStringList{"ports", "file", "ports /dev/ttyS3,/dev/ttyUSB12", "rescan"} << both << s3 << false;
  QTest::newRow("typed text names no port") << QStringList{"file", "type 7"} << both << "" << false;
  QTest::newRow("an entry's name typed with Enter names no port")
      << QStringList{"file", "enter /dev/ttyUSB12"} << both << "" << false;
  QTest::newRow("an entry's name typed, left with Tab, names no port")
      << QStringList{"file", "leave Tab /dev/ttyUSB12"} << both << "" << false;
  QTest::newRow("an entry's name typed, left with Backtab, names no port")
      << QStringList{"file", "leave Backtab /dev/ttyS3"} << both << "" << false;
  QTest::newRow("an entry's name typed, left by a click elsewhere, names no port")
      << QStringList{"file", "leave click /dev/ttyUSB12"} << both << "" << false;
  QTest::newRow("an entry's name typed and left, then that entry picked")
      << QStringList{"file", "leave Tab /dev/ttyUSB12", "pick 1"} << both << u12 << true;
  QTest::newRow("typed text, then an entry picked") << QStringList{"file", "type x", "pick 1"} << both << u12 << true;
}

void WindowTest::PortListAndStartButton() {
  QFETCH(QStringList, steps);
  QFETCH(QStringList, entries);
  QFETCH(QString, port);
  QFETCH(bool, start);
  Surroundings s;
  s.ports = kTwoPorts;
  // Ports that change before the window is made are the ones present at start-up.
  while (!steps.isEmpty() && steps.first().startsWith("ports")) {
    const QString list = steps.takeFirst().mid(6);
    s.ports.clear();
    for (const QString& name : list.split(',', Qt::SkipEmptyParts)) s.ports.push_back(name.toStdString());
  }
  auto w = s.Window();
  w->show();
  QComboBox* box = w->Form().SerialPortComboBox;
  for (const QString& step : steps) {
    if (step == "file") {
      s.next_file = "/tmp/zandrel/image.hdf";
      w->Presenter().HdfFileButtonClick();
    } else if (step.startsWith("pick ")) {
      const int target = step.mid(5).toInt();
      box->setFocus();
      if (box->currentIndex() < 0) QTest::keyClick(box, Qt::Key_Home);
      while (box->currentIndex() < target) QTest::keyClick(box, Qt::Key_Down);
    } else if (step.startsWith("type ")) {
      QTest::keyClicks(box->lineEdit(), step.mid(5));
      QCOMPARE(box->currentText(), box->itemText(0) + step.mid(5));  // the text stays
    } else if (step.startsWith("enter ")) {
      box->lineEdit()->selectAll();
      QTest::keyClicks(box->lineEdit(), step.mid(6));
      QTest::keyClick(box->lineEdit(), Qt::Key_Return);
    } else if (step.startsWith("leave ")) {
      const QStringList words = step.split(' ');
      w->activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(w.get()));
      box->setFocus(Qt::OtherFocusReason);
      QVERIFY(box->hasFocus());
      box->lineEdit()->selectAll();
      QTest::keyClicks(box->lineEdit(), words[2]);
      if (words[1] == "Tab") QTest::keyClick(box, Qt::Key_Tab);
      if (words[1] == "Backtab") QTest::keyClick(box, Qt::Key_Backtab, Qt::ShiftModifier);
      if (words[1] == "click") QTest::mouseClick(w->Form().Memo->viewport(), Qt::LeftButton);
      QVERIFY(!box->hasFocus());
    } else if (step.startsWith("ports")) {
      s.ports.clear();
      for (const QString& name : step.mid(6).split(',', Qt::SkipEmptyParts)) s.ports.push_back(name.toStdString());
    } else if (step == "rescan") {
      QTest::mouseClick(w->Form().RescanSerialButton, Qt::LeftButton);
      Surroundings::Scanned(*w);
      Surroundings::Scanned(*w);
    }
  }
  QStringList shown;
  for (int i = 0; i < box->count(); ++i) shown << box->itemText(i);
  QCOMPARE(shown, entries);
  QCOMPARE(PortName(*w), port);
  if (!port.isEmpty()) QCOMPARE(box->currentText(), port);
  if (port.isEmpty() && !entries.isEmpty()) QCOMPARE(box->currentIndex(), -1);
  QCOMPARE(w->Form().StartButton->isEnabled(), start);
}

void WindowTest::FileChoice() {
  Surroundings s;
  s.ports = kTwoPorts;
  std::vector<QFileDialog*> seen;
  auto hooks = s.Hooks();
  hooks.run_open_dialog = [&](QFileDialog& dialog) {
    seen.push_back(&dialog);
    if (s.next_file.isEmpty()) return false;
    dialog.selectFile(s.next_file);
    return true;
  };
  TZandrelMain w({}, hooks);
  QTemporaryDir dir;
  const QString first = dir.filePath("first.hdf");  // need not exist

  s.next_file = first;
  w.Presenter().HdfFileButtonClick();
  QCOMPARE(QString::fromStdString(w.Presenter().choices.HdfFileName), first);
  QCOMPARE(w.Form().HdfFileNameLabel->text(), QString("first.hdf"));

  s.next_file.clear();  // cancelled: nothing changes
  w.Presenter().HdfFileButtonClick();
  QCOMPARE(QString::fromStdString(w.Presenter().choices.HdfFileName), first);
  QCOMPARE(w.Form().HdfFileNameLabel->text(), QString("first.hdf"));

  s.next_file = dir.filePath("second");  // typed without an extension: kept so
  w.Presenter().HdfFileButtonClick();
  QCOMPARE(QString::fromStdString(w.Presenter().choices.HdfFileName), dir.filePath("second"));
  QCOMPARE(w.Form().HdfFileNameLabel->text(), QString("second"));

  QCOMPARE(seen.size(), std::size_t{3});
  QFileDialog* dialog = seen.front();
  QCOMPARE(dialog, w.OpenDialog());
  QCOMPARE(dialog->nameFilters(), QStringList{"hdf (*.[hH][dD][fF])"});
  QCOMPARE(dialog->fileMode(), QFileDialog::AnyFile);
  QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptOpen);
}

// An image named FIRMWARE.HDF, chosen by typing FIRMWARE in the dialog: the image check
// finds it through its ".HDF" fallback.
void WindowTest::UpperCaseImageFoundFromANameWithoutExtension() {
  QTemporaryDir dir;
  zandrel::sim::Config config;
  config.content_size = 5000;
  zandrel::sim::Simulator sim(config);
  zandrel::sim::SaveImage(dir.filePath("FIRMWARE.HDF").toStdString(), sim.ExpectedImage());

  Surroundings s;
  s.ports = kTwoPorts;
  auto w = s.Window();
  s.next_file = dir.filePath("FIRMWARE");
  w->Presenter().HdfFileButtonClick();
  zandrel::RunSettings settings;
  settings.image = w->Presenter().choices.HdfFileName;
  w->Presenter().engine.Configure(settings);
  try {
    w->Presenter().engine.OpenHdfFile();
  } catch (...) {
    QFAIL(qPrintable("the image was not found: " + QString::fromStdString(settings.image)));
  }
  QCOMPARE(QString::fromStdString(w->Presenter().engine.HdfFileName()), dir.filePath("FIRMWARE.HDF"));
  QVERIFY(s.boxes.empty());
}

// The dialog's one filter shows images whatever the case of their extension.
void WindowTest::DialogListsImagesInAnyCase() {
  QTemporaryDir dir;
  for (const char* name : {"FIRMWARE.HDF", "firmware.hdf", "Mixed.Hdf", "notes.txt", "hdf"})
    QVERIFY(QFile(dir.filePath(name)).open(QIODevice::WriteOnly));
  Surroundings s;
  auto w = s.Window();
  QFileDialog* dialog = w->OpenDialog();
  dialog->setDirectory(dir.path());
  dialog->open();
  auto* view = dialog->findChild<QListView*>("listView");
  QVERIFY(view != nullptr);
  auto shown = [&] {
    QStringList names;
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < view->model()->rowCount(root); ++row)
      names << view->model()->index(row, 0, root).data().toString();
    names.sort();
    return names;
  };
  QTRY_COMPARE(shown(), (QStringList{"FIRMWARE.HDF", "Mixed.Hdf", "firmware.hdf"}));
  dialog->reject();
  // Qt's own dialog ignores case, but a native one (GTK's) matches the patterns as they
  // are written: the patterns themselves must take every spelling.
  const QString filter = dialog->nameFilters().value(0);
  const QStringList patterns = filter.mid(filter.indexOf('(') + 1).chopped(1).split(' ', Qt::SkipEmptyParts);
  QStringList matched = QDir(dir.path(), {}, QDir::Name, QDir::Files | QDir::CaseSensitive).entryList(patterns);
  matched.sort();
  QCOMPARE(matched, (QStringList{"FIRMWARE.HDF", "Mixed.Hdf", "firmware.hdf"}));
}

// Return in the dialog's file name field while its completion popup is up: the dialog is
// accepted, and no popup is left to take the next click.
void WindowTest::NoCompletionPopupOutlivesTheDialog() {
  QTemporaryDir dir;
  for (const char* name : {"firmware-a.hdf", "firmware-b.hdf"})
    QVERIFY(QFile(dir.filePath(name)).open(QIODevice::WriteOnly));
  Surroundings s;
  s.ports = kTwoPorts;
  auto hooks = s.Hooks();
  hooks.run_open_dialog = nullptr;  // the real dialog, run modally
  TZandrelMain w({}, hooks);
  w.Presenter().choices.ShowPowerOffReminder = false;
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  QFileDialog* dialog = w.OpenDialog();
  dialog->setDirectory(dir.path());
  bool popup_seen = false;
  QTimer::singleShot(0, dialog, [&] {
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    auto* view = dialog->findChild<QListView*>("listView");
    QVERIFY(edit != nullptr && view != nullptr);
    // The folder listing arrives in the background; with it the completer has names.
    QTRY_COMPARE(view->model()->rowCount(view->rootIndex()), 2);
    QTest::keyClicks(edit, "firm");
    QTRY_VERIFY(QApplication::activePopupWidget() != nullptr);
    popup_seen = true;
    QTest::keyClicks(edit, "ware-b.hdf");
    QTest::keyClick(edit, Qt::Key_Return);
    if (dialog->isVisible())
      QTest::keyClick(
          QApplication::activePopupWidget() ? QApplication::activePopupWidget() : static_cast<QWidget*>(edit),
          Qt::Key_Return);
  });
  QTimer guard;  // breaks a dialog that stays open
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, dialog, &QDialog::reject);
  guard.start(20000);
  w.Presenter().HdfFileButtonClick();
  QVERIFY(popup_seen);
  QCOMPARE(QString::fromStdString(w.Presenter().choices.HdfFileName), dir.filePath("firmware-b.hdf"));
  QCOMPARE(QApplication::activePopupWidget(), nullptr);
  QTest::qWait(200);  // nor does one come back with a late folder listing
  QCOMPARE(QApplication::activePopupWidget(), nullptr);
}

// A serial device that comes or goes in the device folder makes the list again by itself,
// once per burst of changes; other devices make no scan.
void WindowTest::PortsThatComeAndGoShowWithoutAClick() {
  Surroundings s;
  s.ports_from_devices = true;
  auto w = s.Window();
  QComboBox* box = w->Form().SerialPortComboBox;
  QCOMPARE(box->count(), 0);
  QCOMPARE(s.scans.load(), 1);
  auto items = [box] {
    QStringList names;
    for (int i = 0; i < box->count(); ++i) names << box->itemText(i);
    return names;
  };
  const QString usb0 = QString::fromStdString((s.devices / "ttyUSB0").string());
  const QString usb1 = QString::fromStdString((s.devices / "ttyUSB1").string());

  // An adapter's node, a second one, then their permissions: one burst, before the event
  // loop runs again.
  std::ofstream(s.devices / "ttyUSB0").put('\0');
  std::ofstream(s.devices / "ttyUSB1").put('\0');
  std::filesystem::permissions(s.devices / "ttyUSB0",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_read | std::filesystem::perms::group_write);
  QTRY_COMPARE_WITH_TIMEOUT(items(), (QStringList{usb0, usb1}), 20000);
  QCOMPARE(box->currentIndex(), 0);
  QCOMPARE(PortName(*w), usb0);
  QTest::qWait(3 * TZandrelMain::kDeviceSettleMs);
  QCOMPARE(s.scans.load(), 2);

  // A device of another kind: no scan.
  std::ofstream(s.devices / "sdb1").put('\0');
  QTest::qWait(3 * TZandrelMain::kDeviceSettleMs);
  QCOMPARE(s.scans.load(), 2);

  std::filesystem::remove(s.devices / "ttyUSB0");
  QTRY_COMPARE_WITH_TIMEOUT(items(), (QStringList{usb1}), 20000);
  QCOMPARE(PortName(*w), usb1);
  QCOMPARE(s.scans.load(), 3);
}

// Ports left out for lack of permission are named in the log once the list is built, with
// how to get access; a rescan that finds the same does not say it again.
void WindowTest::PortsThisUserMayNotOpenAreExplainedOnce() {
  Surroundings s;
  s.ports = {"/dev/ttyUSB0"};
  s.skipped = {{"/dev/ttyS0", zandrel::PortSkip::Console, 0, "", ""},
               {"/dev/ttyUSB3", zandrel::PortSkip::NotAllowed, EACCES, "Permission denied", "dialout"},
               {"/dev/ttyUSB4", zandrel::PortSkip::Unavailable, EBUSY, "Device or resource busy", ""}};
  const QString advice = QString::fromStdString(zandrel::NoAccessAdvice({s.ports, s.skipped}));
  QVERIFY(advice.contains("/dev/ttyUSB3"));
  QVERIFY(advice.contains("sudo usermod -aG dialout $USER"));
  QVERIFY(!advice.contains("ttyS0") && !advice.contains("ttyUSB4"));
  auto w = s.Window();
  QCOMPARE(w->Form().Memo->toPlainText(), "\n" + advice);
  QCOMPARE(w->Form().SerialPortComboBox->count(), 1);
  QTest::mouseClick(w->Form().RescanSerialButton, Qt::LeftButton);
  Surroundings::Scanned(*w);
  QCOMPARE(w->Form().Memo->toPlainText(), "\n" + advice);
  s.skipped.clear();  // access granted: nothing to say, and saying it again later is news
  QTest::mouseClick(w->Form().RescanSerialButton, Qt::LeftButton);
  Surroundings::Scanned(*w);
  s.skipped = {{"/dev/ttyUSB3", zandrel::PortSkip::NotAllowed, EACCES, "Permission denied", "dialout"}};
  QTest::mouseClick(w->Form().RescanSerialButton, Qt::LeftButton);
  Surroundings::Scanned(*w);
  QCOMPARE(w->Form().Memo->toPlainText(), "\n" + advice + "\n" + advice);
}

namespace {

// Runs an event loop until it has gone idle `count` times.
void RunUntilIdle(int count) {
  QEventLoop loop;
  int idle = 0;
  auto c = QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop, [&] {
    if (++idle >= count) loop.quit();
    QMetaObject::invokeMethod(
        &loop, [] {}, Qt::QueuedConnection);  // wake it again
  });
  loop.exec();
  QObject::disconnect(c);
}

}  // namespace

void WindowTest::ReminderShownOnceOverTheWindow() {
  Surroundings s;
  std::unique_ptr<TZandrelMain> w;
  bool visible_when_shown = false;
  // A modal box runs its own event loop while the user reads it, with idle moments.
  s.answer = [&](const ShownBox&) {
    visible_when_shown = w->isVisible();
    if (s.boxes.size() == 1) RunUntilIdle(5);
    return DialogResult::Ok;
  };
  w = s.Window();
  RunUntilIdle(5);
  QVERIFY(s.boxes.empty());  // not before the window shows
  w->show();
  RunUntilIdle(10);
  QCOMPARE(s.boxes.size(), std::size_t{1});
  QVERIFY(visible_when_shown);
  QCOMPARE(s.boxes[0].kind, BoxKind::Information);
  QCOMPARE(s.boxes[0].text, QString("Please ensure that the Humax is turned off using the switch at the back"));
  QVERIFY(!s.boxes[0].with_cancel);
  QVERIFY(!w->Presenter().choices.ShowPowerOffReminder);
}

void WindowTest::CancelEndsTheEventLoopWithZero() {
  Surroundings s;
  auto w = s.Window();
  w->show();
  QPushButton* cancel = w->Form().CancelButton;
  QTimer::singleShot(0, cancel, [&] { QTest::mouseClick(cancel, Qt::LeftButton); });
  QTimer guard;  // only breaks a hang; the result does not depend on it
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(20000);
  const int code = QCoreApplication::exec();
  QCOMPARE(code, 0);
  QVERIFY(w->Presenter().engine.StopRequested());
  QVERIFY(!w->isVisible());
}

// A running exchange (here the cable test, waiting at its prompt) keeps the window open;
// the close asked for meanwhile happens once it has ended.
void WindowTest::CloseWaitsForARunningHandler() {
  for (const bool by_cancel : {true, false}) {
    Surroundings s;
    s.ports = kTwoPorts;
    auto w = s.Window();
    w->Presenter().choices.ShowPowerOffReminder = false;
    w->show();
    bool visible_inside = false;
    s.answer = [&](const ShownBox&) {
      if (by_cancel)
        QTest::mouseClick(w->Form().CancelButton, Qt::LeftButton);
      else
        w->Presenter().CloseMainWindow();
      QCoreApplication::processEvents();
      visible_inside = w->isVisible();
      return DialogResult::Cancel;
    };
    QTest::mouseClick(w->Form().CableTestButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w->Presenter().ExchangeRunning(), 60000);
    QCOMPARE(s.boxes.size(), std::size_t{1});
    QVERIFY(s.boxes[0].with_cancel);
    QVERIFY(visible_inside);
    QVERIFY(!w->isVisible());
    QCOMPARE(w->Presenter().engine.StopRequested(), by_cancel);
  }
}

void WindowTest::TurnOnDialog() {
  Surroundings s;
  auto w = s.Window();
  w->show();
  w->Presenter().ShowTurnOn();
  QVERIFY(w->TurnOnForm()->isVisible());
  QVERIFY(!w->TurnOnForm()->isModal());
  QVERIFY(w->isEnabled());
  const QPoint offset = w->TurnOnForm()->frameGeometry().center() - w->frameGeometry().center();
  QVERIFY2(offset.manhattanLength() <= 4, "centred on the main window");
  QTest::keyClick(w->TurnOnForm(), Qt::Key_Escape);  // the user cannot dismiss it
  w->TurnOnForm()->close();
  QVERIFY(w->TurnOnForm()->isVisible());
  w->Presenter().HideTurnOn();
  QVERIFY(w->TurnOnForm()->isHidden());
}

void WindowTest::LogLines() {
  Surroundings s;
  auto w = s.Window();
  QCOMPARE(w->Form().Memo->toPlainText(), QString());
  w->Presenter().AddLogLine("first");  // after the empty line the log starts with
  QCOMPARE(w->Form().Memo->toPlainText(), QString("\nfirst"));
  w->Presenter().ClearLog();
  w->Presenter().AddLogLine("a");
  w->Presenter().AddLogLine("");
  w->Presenter().AddLogLine("b\r\nc");
  QCOMPARE(w->Form().Memo->toPlainText(), QString("a\n\nb\nc"));
}

void WindowTest::SpeedAndProgress() {
  Surroundings s;
  auto w = s.Window();
  w->show();
  QCOMPARE(w->Presenter().Speed(), zandrel::TransferSpeed::Normal);
  QTest::mouseClick(w->Form().VerySlowRadioButton, Qt::LeftButton);
  QCOMPARE(w->Presenter().Speed(), zandrel::TransferSpeed::VerySlow);
  QVERIFY(!w->Form().NormalRadioButton->isChecked());
  QTest::mouseClick(w->Form().SlowRadioButton, Qt::LeftButton);
  QCOMPARE(w->Presenter().Speed(), zandrel::TransferSpeed::Slow);
  QVERIFY(!w->Form().VerySlowRadioButton->isChecked());

  QVERIFY(!w->Presenter().DebugModeChecked());
  QTest::mouseClick(w->Form().DebugCheckBox, Qt::LeftButton);
  QVERIFY(w->Presenter().DebugModeChecked());

  w->Presenter().SetProgressMax(7);
  w->Presenter().SetProgressPosition(3);
  QCOMPARE(w->Form().ProgressBar->maximum(), 7);
  QCOMPARE(w->Form().ProgressBar->value(), 3);
  w->Presenter().SetProgressMax(0);  // an image without blocks: an empty bar, not a busy one
  QVERIFY(w->Form().ProgressBar->maximum() > w->Form().ProgressBar->minimum());
  QCOMPARE(w->Form().ProgressBar->value(), 0);
}

void WindowTest::DisplayText_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("shown");
  QTest::newRow("CR LF") << "a\r\nb"
                         << "a\nb";
  QTest::newRow("LF CR") << "a\n\rb"
                         << "a\nb";
  QTest::newRow("two CR LF") << "a\r\n\r\nb"
                             << "a\n\nb";
  QTest::newRow("two LF CR") << "a\n\r\n\rb"
                             << "a\n\nb";
  QTest::newRow("lone breaks") << "a\nb\rc"
                               << "a\nb\nc";
  QTest::newRow("blanks kept") << "x\r\n   y"
                               << "x\n   y";
}

void WindowTest::DisplayText() {
  QFETCH(QString, text);
  QFETCH(QString, shown);
  QCOMPARE(zandrel::DisplayText(text.toStdString()), shown);
}

// Hand-overs from a worker thread run in the exchange's pumps and waits, never in the
// window's own event loop.
void WindowTest::HandOversRunInTheExchangesPumpsOnly() {
  Surroundings s;
  auto w = s.Window();
  auto& queue = zandrel::HandOverQueue::Main();
  queue.Drain();  // takes back a wake-up an earlier Cancel left
  const auto far = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  {  // ProcessMessages
    std::atomic<bool> ran{false};
    std::thread worker([&] { queue.Synchronize([&] { ran = true; }); });
    QVERIFY(queue.WaitUntil(far));
    w->Presenter().ProcessMessages();
    worker.join();
    QVERIFY(ran);
  }
  {  // WaitForMessages returns once the hand-over has run, long before its deadline
    std::atomic<bool> ran{false};
    std::thread worker([&] { queue.Synchronize([&] { ran = true; }); });
    while (!ran && std::chrono::steady_clock::now() < far) w->Presenter().WaitForMessages(far);
    worker.join();
    QVERIFY(ran);
    QVERIFY(std::chrono::steady_clock::now() < far);
  }
  {  // the window's own loops leave them to the exchange's thread
    std::atomic<bool> ran{false};
    std::thread worker([&] { queue.Synchronize([&] { ran = true; }); });
    QVERIFY(queue.WaitUntil(far));
    QTest::qWait(100);
    QVERIFY(!ran);
    queue.Drain();
    worker.join();
    QVERIFY(ran);
  }
}

// The whole path through the window: the cable test on a pseudo-terminal whose far end
// echoes every byte, so received bytes travel worker -> hand-over -> the window's pumps.
void WindowTest::CableTestOverALoopBack() {
  zandrel::testing::Pty pty;
  const int master = pty.Master();
  const std::string slave = pty.SlavePath();
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    char buffer[512];
    while (!stop) {
      pollfd pfd{master, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) pty.Write(std::string(buffer, static_cast<std::size_t>(n)));
    }
  });

  Surroundings s;
  s.ports = {slave};
  auto w = s.Window();
  w->Presenter().choices.ShowPowerOffReminder = false;
  w->show();
  w->Presenter().CableTestButtonClick();
  QTRY_VERIFY_WITH_TIMEOUT(!w->Presenter().ExchangeRunning(), 120000);
  stop = true;
  echo.join();

  QVERIFY2(!s.ended, qPrintable(w->Form().Memo->toPlainText()));
  QVERIFY(w->Form().Memo->toPlainText().endsWith("Received 256 bytes"));
  QCOMPARE(s.boxes.size(), std::size_t{2});
  QCOMPARE(s.boxes[1].text, QString("The serial port and cable appear to be working."));
}

namespace {

// A simulated recorder on a pseudo-terminal, answering in the background, and its image
// saved as firmware.hdf in a folder of its own, for the window's file dialog to return.
struct RecorderWithImage {
  explicit RecorderWithImage(const zandrel::sim::Config& config) : sim(config), slave(sim.Start()) {
    zandrel::sim::SaveImage(image.toStdString(), sim.ExpectedImage());
    sim.RunInBackground();
  }
  zandrel::sim::Simulator sim;
  const std::string slave;
  QTemporaryDir dir;
  const QString image = dir.filePath("firmware.hdf");
};

}  // namespace

// A whole upload through the window: file chosen, Start enabled, the simulated recorder on
// a pseudo-terminal, the Turn on dialog shown and hidden, the progress bar, the closing
// instructions, and at level 0 the window closing itself.
void WindowTest::UploadToTheSimulatedRecorder() {
  zandrel::sim::Config config;
  config.content_size = 9000;
  RecorderWithImage recorder(config);

  Surroundings s;
  s.ports = {recorder.slave};
  s.next_file = recorder.image;
  auto w = s.Window();
  w->Presenter().choices.ShowPowerOffReminder = false;
  w->show();
  w->Presenter().HdfFileButtonClick();
  QVERIFY(w->Form().StartButton->isEnabled());

  bool turn_on_seen = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] { turn_on_seen = turn_on_seen || w->TurnOnForm()->isVisible(); });
  watch.start(1);
  w->Presenter().StartButtonClick();
  QTRY_VERIFY_WITH_TIMEOUT(!w->Presenter().ExchangeRunning(), 120000);
  const zandrel::sim::Report report = recorder.sim.Join();

  QVERIFY2(!s.ended, qPrintable(w->Form().Memo->toPlainText()));
  QVERIFY(report.Ok());
  QVERIFY(report.sessions.at(0).image_match);
  QVERIFY(turn_on_seen);
  QVERIFY(!w->TurnOnForm()->isVisible());
  QCOMPARE(w->Form().ProgressBar->maximum(), 3);
  QCOMPARE(w->Form().ProgressBar->value(), 3);
  QVERIFY(w->Form().Memo->toPlainText().contains("Communication with 9200 established."));
  QVERIFY(w->Form().Memo->toPlainText().endsWith("Finished transfering data."));
  QVERIFY(!s.boxes.empty());
  QCOMPARE(s.boxes.back().kind, BoxKind::Information);
  QVERIFY(s.boxes.back().text.startsWith("Data transfer finished."));
  QTRY_VERIFY(!w->isVisible());  // level 0: the window closes once the handler is done
}

// A recorder that falls silent after its announcement: the error box, and in the
// log behind it, written before it, what to try.
void WindowTest::FailedStepLogsWhatToTryBeforeItsBox() {
  zandrel::sim::Config config;
  config.content_size = 9000;
  config.silent_at = "answer.stx";
  RecorderWithImage recorder(config);

  Surroundings s;
  s.ports = {recorder.slave};
  s.next_file = recorder.image;
  auto w = s.Window();
  QString log_at_the_box;
  s.answer = [&](const ShownBox& box) {
    if (box.kind == BoxKind::Error) log_at_the_box = w->Form().Memo->toPlainText();
    return DialogResult::Ok;
  };
  w->Presenter().choices.ShowPowerOffReminder = false;
  w->show();
  w->Presenter().HdfFileButtonClick();
  w->Presenter().StartButtonClick();
  QTRY_VERIFY_WITH_TIMEOUT(!w->Presenter().ExchangeRunning(), 120000);
  recorder.sim.Join();
  const std::optional<EndCalled> ended = s.ended;
  QVERIFY(ended.has_value());
  QCOMPARE(ended->code, 4);
  QVERIFY(!s.boxes.empty());
  QCOMPARE(s.boxes.back().kind, BoxKind::Error);
  QCOMPARE(s.boxes.back().text, QString("Error location 4.  Error waiting for 6"));
  QVERIFY2(log_at_the_box.contains("What to try: a slower transfer speed (\"Slow\", then \"Very slow\"), or another "
                                   "serial adapter or cable."),
           qPrintable(log_at_the_box));
  QVERIFY2(log_at_the_box.contains("zandrel-cli upload --trace FILE"), qPrintable(log_at_the_box));
}

QTEST_MAIN(WindowTest)
#include "window_test.moc"
