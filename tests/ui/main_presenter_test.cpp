// The window's presenter (ui/main_presenter.h) against a view of the test's own that keeps
// what it is told to show: the rules both windows follow, on Linux and, under Wine, on
// Windows.

#include "ui/main_presenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/handover.h"
#include "base/printable.h"
#include "engine/front_end_texts.h"
#include "engine/port_access_advice.h"
#include "tests/support/scripted_front_end.h"
#include "tests/support/temp_folder.h"

namespace zandrel {
namespace {

using testing::FakePort;
using namespace std::chrono_literals;

// Not derived from std::exception, so a handler for that type on the way out does not swallow it.
struct Ended {
  int exit_code;
  EndReason reason;
};

struct Box {
  BoxKind kind;
  std::string text;
  bool with_cancel;
};

// Keeps what the presenter shows, answers boxes and the file dialog from a script, and
// closes like a window: by asking the presenter first.
class FakeView : public MainView {
 public:
  void SetText(std::string_view control, const std::string& text) override { texts[std::string(control)] = text; }
  void SetEnabled(std::string_view control, bool on) override { enabled[std::string(control)] = on; }
  bool IsChecked(std::string_view control) override { return checked.count(std::string(control)) > 0; }
  void FitLabels() override { fitted_texts.push_back(texts); }
  bool LogEmpty() override { return log.empty(); }
  void AppendToLog(const std::string& text) override { log += text; }
  void ClearLogText() override { log.clear(); }
  void SetProgressRange(int max) override { progress_range = max; }
  void SetProgressPosition(int position) override { progress_position = position; }
  void ShowPorts(const std::vector<std::string>& shown) override {
    ++ports_shown;
    ports = shown;
    selected = shown.empty() ? -1 : 0;
  }
  int SelectedPort() override { return selected; }
  std::optional<ChosenFile> RunOpenDialog() override { return next_file; }
  DialogResult ShowBox(BoxKind kind, const std::string& text, bool with_cancel) override {
    boxes.push_back({kind, text, with_cancel});
    return on_box ? on_box(boxes.back()) : DialogResult::Ok;
  }
  void ShowTurnOn() override { turn_on = true; }
  void HideTurnOn() override { turn_on = false; }
  bool WindowShown() override { return shown; }
  void CloseWindow() override {
    if (presenter->MayClose()) closed = true;
  }
  // The exchange's calls wait in a queue until the test's thread (the window's) serves
  // them.
  void CallOnWindowThread(const std::function<void()>& call) override {
    bool done = false;
    std::unique_lock lock(mutex_);
    calls_.push_back([&] {
      call();
      std::lock_guard relock(mutex_);
      done = true;
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return done; });
  }
  void PostToWindowThread(std::function<void()> call) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  void ProcessMessages() override {
    ++pumps;
    for (;;) {
      std::function<void()> call;
      {
        std::lock_guard lock(mutex_);
        if (calls_.empty()) return;
        call = std::move(calls_.front());
        calls_.pop_front();
      }
      call();
      cv_.notify_all();
    }
  }
  void WaitForMessages(std::chrono::milliseconds longest) override {
    waits.push_back(longest);
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, longest, [&] { return !calls_.empty(); });
  }
  // Whether calls wait for the window's thread.
  bool CallsWaiting() {
    std::lock_guard lock(mutex_);
    return !calls_.empty();
  }

  MainPresenter* presenter = nullptr;
  std::map<std::string, std::string> texts;
  std::vector<std::map<std::string, std::string>> fitted_texts;  // the texts at each FitLabels
  std::map<std::string, bool> enabled;
  std::set<std::string> checked = {"NormalRadioButton"};
  std::string log;
  int progress_range = 100;
  int progress_position = 0;
  std::vector<std::string> ports;
  int ports_shown = 0;
  int selected = -1;
  std::optional<ChosenFile> next_file;  // nothing: the user cancels the dialog
  std::vector<Box> boxes;
  std::function<DialogResult(const Box&)> on_box;
  bool turn_on = false;
  bool shown = false;
  bool closed = false;
  int pumps = 0;
  std::vector<std::chrono::milliseconds> waits;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> calls_;
};

// The port scan's stand-in: it finds what it is given, and while it is held it waits
// (at most 20 s) as a driver that does not answer the open would. It counts the scans and
// how many ran at once.
class ScanGate {
 public:
  PortScan Scan(const PortScan& found, bool exchange_port_open) {
    std::unique_lock lock(mutex_);
    ++started_;
    most_at_once_ = std::max(most_at_once_, ++running_);
    if (exchange_port_open) ++while_port_open_;
    waiting_ = held_;
    cv_.notify_all();
    cv_.wait_for(lock, 20s, [&] { return !held_; });
    waiting_ = false;
    --running_;
    return found;
  }
  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }
  // True once a scan waits at the gate (within 20 s).
  bool AwaitWaiting() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return waiting_; });
  }
  bool Waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  int Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int MostAtOnce() {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }
  int WhilePortOpen() {
    std::lock_guard lock(mutex_);
    return while_port_open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool waiting_ = false;
  int started_ = 0;
  int running_ = 0;
  int most_at_once_ = 0;
  int while_port_open_ = 0;
};

// A window's surroundings: the view, the port, what a port scan finds, where the program
// lives; the end of the process throws Ended.
struct Window {
  FakeView view;
  FakePort port;
  PortScan scan{{"COM3", "\\\\.\\COM12"}, {}};
  std::filesystem::path program;  // empty: the system does not tell
  ScanGate gate;
  // Declared last because it is built from the members above. Hooks() runs during this
  // initialization and its lambdas keep this, so a Window has to stay at the address where it was
  // made.
  MainPresenter presenter{view, port, Hooks()};

  // The view exists before the presenter, so the way back from one to the other can only be set
  // once both are there.
  Window() { view.presenter = &presenter; }

  MainPresenter::Hooks Hooks() {
    MainPresenter::Hooks hooks;
    // `scan` changes only while no scan runs.
    hooks.scan_ports = [this] { return gate.Scan(scan, port.open); };
    hooks.program_location = [this] { return program; };
    hooks.end_process = [](int code, EndReason reason) { throw Ended{code, reason}; };
    return hooks;
  }

  // Serves the exchange's calls until it has ended (an exception of a call, such as a
  // hook's Ended, comes out here).
  void RunToEnd() {
    while (presenter.ExchangeRunning()) {
      view.WaitForMessages(std::chrono::milliseconds(50));
      view.ProcessMessages();
    }
  }

  // Serves the window's thread until the port scan under way has shown its list.
  void Scanned() {
    for (int i = 0; i < 6000 && presenter.PortScanRunning(); ++i) {
      view.WaitForMessages(10ms);
      view.ProcessMessages();
    }
    EXPECT_FALSE(presenter.PortScanRunning());
  }

  bool StartEnabled() const {
    const auto it = view.enabled.find("StartButton");
    return it != view.enabled.end() && it->second;  // the form starts with it disabled
  }
};

// ---- The log -------------------------------------------------------------------------

struct LogCase {
  std::vector<std::string> steps;  // "+LINE" adds a line, "clear" clears, "type:TEXT" types
  std::string shown;
};

void PrintTo(const LogCase& c, std::ostream* out) {
  for (const std::string& step : c.steps) *out << '[' << Printable(step, false) << ']';
}

class LogTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogTest, LinesGoAfterTheLastLineWithNamesEscaped) {
  Window w;
  // A "type:" step writes into the view's text without the presenter's knowledge, the way a user
  // typing into the log does.
  for (const std::string& step : GetParam().steps) {
    if (step == "clear")
      w.presenter.ClearLog();
    else if (step.starts_with("type:"))
      w.view.log += step.substr(5);
    else
      w.presenter.AddLogLine(step.substr(1));
  }
  EXPECT_EQ(w.view.log, GetParam().shown);
}

// The text alone cannot decide whether a break is needed: after "clear" and "+" the log is still
// empty, yet "+a" must give "\na". Nor can the presenter's memory of its own lines, since typed
// text counts as well: "clear", "type:x", "+a" gives "x\na".
INSTANTIATE_TEST_SUITE_P(Lines, LogTest,
                         ::testing::Values(
                             // The log starts with one empty line, so the first line goes after it.
                             LogCase{{"+first"}, "\nfirst"}, LogCase{{"+first", "+second"}, "\nfirst\nsecond"},
                             // A cleared log has no line to go after.
                             LogCase{{"+a", "clear", "+b"}, "b"}, LogCase{{"clear", "clear", "+a"}, "a"},
                             LogCase{{"clear", "+a", "+", "+b"}, "a\n\nb"}, LogCase{{"clear", "+", "+a"}, "\na"},
                             // Text typed into a cleared log is a line of its own.
                             LogCase{{"clear", "type:x", "+a"}, "x\na"},
                             // Line breaks of every kind become one break.
                             LogCase{{"clear", "+a\r\nb", "+c\n\rd"}, "a\nb\nc\nd"},
                             // Control characters in a name show escaped; tabs stay.
                             LogCase{{"clear", "+Port /dev/pts/\x1b[2J open"}, "Port /dev/pts/\\e[2J open"},
                             LogCase{{"clear", "+a\tb\x07"}, "a\tb\\a"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// ---- Message boxes -------------------------------------------------------------------

struct BoxCase {
  BoxKind kind;
  bool with_cancel;
  const char* text;
  // What the view returns for the box; only an information box hands it on to the caller.
  DialogResult answer;
  const char* shown;
};

void PrintTo(const BoxCase& c, std::ostream* out) {
  // Indexed by the value of the kind, so the order has to match the enumerators of BoxKind.
  const char* kinds[] = {"message", "information", "error"};
  *out << kinds[static_cast<int>(c.kind)] << (c.with_cancel ? " with Cancel " : " ") << Printable(c.text, false);
}

class BoxTest : public ::testing::TestWithParam<BoxCase> {};

TEST_P(BoxTest, EachKindWithPlainLineBreaksAndItsAnswer) {
  const BoxCase& c = GetParam();
  Window w;
  w.view.on_box = [&](const Box&) { return c.answer; };
  DialogResult result = DialogResult::Ok;
  switch (c.kind) {
    case BoxKind::Message:
      w.presenter.ShowMessage(c.text);
      break;
    case BoxKind::Information:
      result = w.presenter.ShowInformation(c.text, c.with_cancel);
      break;
    case BoxKind::Error:
      w.presenter.ShowError(c.text);
      break;
  }
  ASSERT_EQ(w.view.boxes.size(), 1u);
  EXPECT_EQ(w.view.boxes[0].kind, c.kind);
  EXPECT_EQ(w.view.boxes[0].text, c.shown);
  EXPECT_EQ(w.view.boxes[0].with_cancel, c.with_cancel);
  // The other two kinds give no answer, and result would still hold its starting value.
  if (c.kind == BoxKind::Information) {
    EXPECT_EQ(result, c.answer);
  }
}

// Two characters in either order make one break, so "\n\r" becomes "\n", while "\r\n\r\n" is two
// pairs and keeps its blank line. A lone "\r" counts as a break too.
INSTANTIATE_TEST_SUITE_P(Kinds, BoxTest,
                         ::testing::Values(BoxCase{BoxKind::Message, false, "useage: [-d [0..3]]\n\rVersion 1",
                                                   DialogResult::Ok, "useage: [-d [0..3]]\nVersion 1"},
                                           BoxCase{BoxKind::Information, true, "a\r\n\r\nb", DialogResult::Cancel,
                                                   "a\n\nb"},
                                           BoxCase{BoxKind::Information, true, "a", DialogResult::Ok, "a"},
                                           BoxCase{BoxKind::Information, false, "a\rb", DialogResult::Ok, "a\nb"},
                                           BoxCase{BoxKind::Error, false, "Error location 7.  x\r\ny", DialogResult::Ok,
                                                   "Error location 7.  x\ny"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(BoxCaption, InformationAndErrorElseTheProgramsTitle) {
  // Only a plain message carries the title passed in; the other kinds ignore it.
  EXPECT_EQ(BoxCaption(BoxKind::Information, "zandrel"), "Information");
  EXPECT_EQ(BoxCaption(BoxKind::Error, "zandrel"), "Error");
  EXPECT_EQ(BoxCaption(BoxKind::Message, "zandrel"), "zandrel");
}

// ---- Transfer speed, "Debug mode", progress ------------------------------------------

struct SpeedCase {
  std::set<std::string> checked;
  TransferSpeed speed;
  bool debug;
};

void PrintTo(const SpeedCase& c, std::ostream* out) {
  for (const std::string& name : c.checked) *out << name << ' ';
}

class SpeedTest : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(SpeedTest, FromTheCheckedButtons) {
  Window w;
  // Replaces the whole set, including the button that is checked by default.
  w.view.checked = GetParam().checked;
  EXPECT_EQ(w.presenter.Speed(), GetParam().speed);
  EXPECT_EQ(w.presenter.DebugModeChecked(), GetParam().debug);
}

// The case with nothing checked gives VerySlow, so that speed is what remains when neither Normal
// nor Slow is checked. The debug box has no influence on the speed.
INSTANTIATE_TEST_SUITE_P(Buttons, SpeedTest,
                         ::testing::Values(SpeedCase{{"NormalRadioButton"}, TransferSpeed::Normal, false},
                                           SpeedCase{{"SlowRadioButton"}, TransferSpeed::Slow, false},
                                           SpeedCase{{"VerySlowRadioButton"}, TransferSpeed::VerySlow, false},
                                           SpeedCase{{}, TransferSpeed::VerySlow, false},
                                           SpeedCase{{"SlowRadioButton", "DebugCheckBox"}, TransferSpeed::Slow, true},
                                           SpeedCase{
                                               {"NormalRadioButton", "DebugCheckBox"}, TransferSpeed::Normal, true}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

struct ProgressCase {
  int max;
  int position;
  int range;  // the bar's range as the view gets it
  int shown;  // and its position
};

void PrintTo(const ProgressCase& c, std::ostream* out) { *out << c.position << " of " << c.max; }

class ProgressTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressTest, ThePositionStaysInTheRange) {
  const ProgressCase& c = GetParam();
  Window w;
  // Neither the view's default nor an expected result, so the 0 below must come from
  // SetProgressMax.
  w.view.progress_position = 42;
  w.presenter.SetProgressMax(c.max);
  EXPECT_EQ(w.view.progress_range, c.range);
  EXPECT_EQ(w.view.progress_position, 0);  // a new range starts empty
  w.presenter.SetProgressPosition(c.position);
  EXPECT_EQ(w.view.progress_position, c.shown);
}

// Positions are clamped at both ends: 9 of 7 shows 7, and -2 shows 0. A negative maximum counts as
// 0, so with -3 the only position left is 0.
INSTANTIATE_TEST_SUITE_P(Positions, ProgressTest,
                         ::testing::Values(ProgressCase{7, 3, 7, 3}, ProgressCase{7, 7, 7, 7}, ProgressCase{7, 9, 7, 7},
                                           ProgressCase{7, -2, 7, 0}, ProgressCase{0, 5, 0, 0},
                                           ProgressCase{-3, 1, 0, 0}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// ---- Closing the window --------------------------------------------------------------

TEST(Close, CancelWithNothingRunningClosesAtOnceWithTheTurnOnDialog) {
  Window w;
  w.view.turn_on = true;
  w.presenter.CancelButtonClick();
  EXPECT_TRUE(w.presenter.engine.StopRequested());
  EXPECT_TRUE(w.view.closed);
  EXPECT_FALSE(w.view.turn_on);
}

// The three ways a close can be asked for: the user's Cancel button, the engine through its front
// end, and the window's own close box.
enum class CloseBy { Cancel, Engine, CloseBox };

void PrintTo(CloseBy by, std::ostream* out) {
  *out << (by == CloseBy::Cancel ? "Cancel" : by == CloseBy::Engine ? "the engine" : "the close box");
}

class CloseDuringAnExchangeTest : public ::testing::TestWithParam<CloseBy> {};

// The cable test runs on while its question is up; a close asked for then is made once
// the run has ended.
TEST_P(CloseDuringAnExchangeTest, WaitsUntilTheHandlerHasReturned) {
  Window w;
  bool closed_inside = true;
  w.view.on_box = [&](const Box&) {
    switch (GetParam()) {
      case CloseBy::Cancel:
        w.presenter.CancelButtonClick();
        break;
      case CloseBy::Engine:
        w.presenter.CloseMainWindow();
        break;
      case CloseBy::CloseBox:
        w.view.CloseWindow();
        break;
    }
    closed_inside = w.view.closed;
    return DialogResult::Cancel;
  };
  w.presenter.CableTestButtonClick();
  w.RunToEnd();
  ASSERT_EQ(w.view.boxes.size(), 1u);
  EXPECT_TRUE(w.view.boxes[0].with_cancel);
  EXPECT_FALSE(closed_inside);
  EXPECT_TRUE(w.view.closed);
  EXPECT_EQ(w.presenter.engine.StopRequested(), GetParam() == CloseBy::Cancel);
}

INSTANTIATE_TEST_SUITE_P(Requests, CloseDuringAnExchangeTest,
                         ::testing::Values(CloseBy::Cancel, CloseBy::Engine, CloseBy::CloseBox),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// An upload whose image is missing ends the process once its box is answered; here the
// hook unwinds. The exchange is over then, so it holds no later close back.
TEST(Close, AnExchangeThatUnwindsHoldsNoLaterCloseBack) {
  Window w;
  w.presenter.choices.HdfFileName =
      (std::filesystem::temp_directory_path() /
       ("zandrel-missing-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".hdf"))
          .string();
  w.presenter.choices.SerialPortName = "COM3";
  bool closed_inside = true;
  w.view.on_box = [&](const Box&) {
    w.view.CloseWindow();
    closed_inside = w.view.closed;
    return DialogResult::Ok;
  };
  try {
    w.presenter.StartButtonClick();
    w.RunToEnd();
    ADD_FAILURE() << "the upload did not end the process";
  } catch (const Ended& end) {
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_EQ(end.reason, EndReason::ImageRejected);
  }
  ASSERT_EQ(w.view.boxes.size(), 1u);
  EXPECT_NE(w.view.boxes[0].text.find(" not found."), std::string::npos) << w.view.boxes[0].text;
  EXPECT_FALSE(closed_inside);
  w.view.CloseWindow();
  EXPECT_TRUE(w.view.closed);
}

// ---- Ending the process --------------------------------------------------------------

// Counts the flushes of the stream it is put under.
class FlushCount : public std::stringbuf {
 public:
  int flushes = 0;

 protected:
  // std::ostream::flush reaches the buffer through this virtual function, so each flush of the
  // stream is counted once.
  int sync() override {
    ++flushes;
    return std::stringbuf::sync();
  }
};

TEST(EndProcess, WhatWasWrittenGoesOutFirst) {
  Window w;
  FlushCount out;
  // Keeps the real buffer so that it can be put back; from here on std::cout writes into out.
  std::streambuf* const real = std::cout.rdbuf(&out);
  // Ends without a newline or a flush, so a flush counted later comes from EndProcess.
  std::cout << "the last line";
  try {
    w.presenter.EndProcess(7, EndReason::FatalError);
  } catch (const Ended& end) {
    EXPECT_EQ(end.exit_code, 7);
    EXPECT_EQ(end.reason, EndReason::FatalError);
  }
  // Has to happen before out is destroyed, or std::cout would be left with a dangling buffer.
  std::cout.rdbuf(real);
  EXPECT_GE(out.flushes, 1);
  EXPECT_EQ(out.str(), "the last line");
}

// ---- Start-up, the reminder ----------------------------------------------------------

TEST(FormCreate, ReadsTheLevelListsThePortsAndCompletesTheLabels) {
  namespace fs = std::filesystem;
  const zandrel::testing::TempFolder folder("zandrel-presenter-");
  const fs::path& root = folder.Path();
  std::ofstream(root / "README.md") << "# Zandrel\n";

  Window w;
  w.program = root / "zandrel.exe";
  w.presenter.FormCreate({"-d", "2"});
  w.Scanned();
  EXPECT_EQ(w.presenter.choices.DebugLevel, 2);
  EXPECT_EQ(w.view.ports, (std::vector<std::string>{"COM3", "\\\\.\\COM12"}));
  EXPECT_EQ(w.view.selected, 0);
  EXPECT_EQ(w.presenter.choices.SerialPortName, "COM3");
  EXPECT_FALSE(w.StartEnabled());
  EXPECT_EQ(w.view.enabled.count("StartButton"), 0u);  // the Start rule is not applied here
  const std::map<std::string, std::string> labels = {
      {"Label1", "Zandrel Version 1.0.1  Windows 18-06-10"},
      {"Label4", "See <" + (root / "README.md").string() + "> for more information."}};
  EXPECT_EQ(w.view.texts, labels);
  // The labels grow to the captions they have now.
  ASSERT_EQ(w.view.fitted_texts.size(), 1u);
  EXPECT_EQ(w.view.fitted_texts[0], labels);
  EXPECT_TRUE(w.view.boxes.empty());
}

TEST(FormCreate, AnUnknownOptionShowsTheUsageAndEnds) {
  Window w;
  try {
    w.presenter.FormCreate({"-x"});
    ADD_FAILURE() << "no usage message";
  } catch (const Ended& end) {
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_EQ(end.reason, EndReason::Usage);
  }
  ASSERT_EQ(w.view.boxes.size(), 1u);
  EXPECT_EQ(w.view.boxes[0].kind, BoxKind::Message);
  // The engine's text has "\n\r" between the lines; the presenter passes it to the view as a
  // single "\n".
  EXPECT_EQ(w.view.boxes[0].text, "useage: [-d [0..3]]\nVersion 1.0.1  Windows 18-06-10");
  // The arguments are read before the ports are listed, so ending here leaves the list untouched.
  EXPECT_TRUE(w.view.ports.empty());
}

TEST(PowerOffReminder, OnceTheWindowShowsAndOnlyOnce) {
  Window w;
  w.presenter.ApplicationEvents1Idle();
  EXPECT_TRUE(w.view.boxes.empty());
  EXPECT_TRUE(w.presenter.choices.ShowPowerOffReminder);
  w.view.shown = true;
  w.presenter.ApplicationEvents1Idle();
  w.presenter.ApplicationEvents1Idle();
  ASSERT_EQ(w.view.boxes.size(), 1u);
  EXPECT_EQ(w.view.boxes[0].kind, BoxKind::Information);
  EXPECT_EQ(w.view.boxes[0].text, kPowerOffReminder);
  EXPECT_FALSE(w.view.boxes[0].with_cancel);
}

// ---- The port list, the file, "Start update" ---------------------------------------

// Steps: "file" (C:\images\fw.hdf chosen), "cancel file" (the dialog cancelled), "pick N"
// (entry N selected), "type" (text typed into the box drops the selection), "ports A,B"
// (the ports present change; "ports" alone: none), "rescan".
struct PortCase {
  std::vector<std::string> steps;
  std::vector<std::string> entries;
  std::string port;
  bool start;
};

void PrintTo(const PortCase& c, std::ostream* out) {
  for (const std::string& step : c.steps) *out << '[' << step << ']';
}

class PortListTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortListTest, ThePortAndTheStartRule) {
  const PortCase& c = GetParam();
  Window w;
  std::vector<std::string> steps = c.steps;
  auto set_ports = [&](const std::string& step) {  // "ports A,B"
    w.scan.ports.clear();
    std::istringstream list(step.size() > 6 ? step.substr(6) : "");
    for (std::string name; std::getline(list, name, ',');) w.scan.ports.push_back(name);
  };
  // Ports that change before the window is made are the ones present at start-up.
  while (!steps.empty() && steps.front().starts_with("ports")) {
    set_ports(steps.front());
    steps.erase(steps.begin());
  }
  w.presenter.FormCreate({});
  w.Scanned();
  std::string file;
  for (const std::string& step : steps) {
    if (step == "file") {
      w.view.next_file = ChosenFile{"C:\\images\\fw.hdf", "fw.hdf"};
      w.presenter.HdfFileButtonClick();
      file = "C:\\images\\fw.hdf";
    } else if (step == "cancel file") {
      w.view.next_file.reset();
      w.presenter.HdfFileButtonClick();
    } else if (step.starts_with("pick ")) {
      w.view.selected = std::stoi(step.substr(5));
      w.presenter.SerialPortComboBoxChange();
    } else if (step == "type") {
      w.view.selected = -1;
      w.presenter.SerialPortComboBoxChange();
    } else if (step.starts_with("ports")) {
      set_ports(step);
    } else if (step == "rescan") {
      w.presenter.RescanSerialButtonClick();
      w.Scanned();
      w.Scanned();
    } else {
      FAIL() << "unknown step " << step;
    }
  }
  EXPECT_EQ(w.view.ports, c.entries);
  EXPECT_EQ(w.presenter.choices.SerialPortName, c.port);
  EXPECT_EQ(w.StartEnabled(), c.start);
  EXPECT_EQ(w.presenter.choices.HdfFileName, file);
  EXPECT_EQ(w.view.texts["HdfFileNameLabel"], file.empty() ? "" : "fw.hdf");
}

// Must equal the scan a Window starts with, because most cases never change the ports.
const std::vector<std::string> kBoth = {"COM3", "\\\\.\\COM12"};

// A rescan moves the port without applying the Start rule. With "file", "ports", "rescan" the
// button was enabled by the file while COM3 was there and stays so with no port left. In the case
// that starts with "ports" it was refused for want of a port and stays disabled although COM3 is
// found later.
INSTANTIATE_TEST_SUITE_P(
    Steps, PortListTest,
    ::testing::Values(PortCase{{"ports"}, {}, "", false}, PortCase{{"ports", "file"}, {}, "", false},
                      PortCase{{}, kBoth, "COM3", false}, PortCase{{"file"}, kBoth, "COM3", true},
                      PortCase{{"pick 1"}, kBoth, "\\\\.\\COM12", false},
                      PortCase{{"pick 1", "file"}, kBoth, "\\\\.\\COM12", true},
                      PortCase{{"file", "cancel file"}, kBoth, "COM3", true},
                      PortCase{{"cancel file"}, kBoth, "COM3", false},
                      // A rescan selects the first port again and leaves Start as it was.
                      PortCase{{"file", "pick 1", "rescan"}, kBoth, "COM3", true},
                      PortCase{{"file", "ports", "rescan"}, {}, "", true},
                      PortCase{{"ports", "file", "ports COM3,\\\\.\\COM12", "rescan"}, kBoth, "COM3", false},
                      // Typed text names no port; a pick afterwards does.
                      PortCase{{"file", "type"}, kBoth, "", false},
                      PortCase{{"file", "type", "pick 1"}, kBoth, "\\\\.\\COM12", true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(PortList, AdviceAboutPortsLeftOutIsLoggedOnce) {
  Window w;
  const std::vector<SkippedPort> not_allowed = {
      {"/dev/ttyUSB3", PortSkip::NotAllowed, 13, "Permission denied", "dialout"},
      {"/dev/ttyUSB4", PortSkip::Unavailable, 16, "Device or resource busy", ""}};
  w.scan.skipped = not_allowed;
  const std::string advice = NoAccessAdvice(w.scan);
  ASSERT_NE(advice.find("/dev/ttyUSB3"), std::string::npos) << advice;
  w.presenter.FormCreate({});
  w.Scanned();
  EXPECT_EQ(w.view.log, "\n" + advice);
  w.presenter.RescanSerialButtonClick();
  w.Scanned();
  EXPECT_EQ(w.view.log, "\n" + advice);
  w.scan.skipped.clear();  // access granted: nothing to say, and saying it again later is news
  w.presenter.RescanSerialButtonClick();
  w.Scanned();
  w.scan.skipped = not_allowed;
  w.presenter.RescanSerialButtonClick();
  w.Scanned();
  EXPECT_EQ(w.view.log, "\n" + advice + "\n" + advice);
}

// The scan runs on a thread of its own: while a driver holds its open, the window's thread
// is free (start-up is over, a click is handled, the log takes lines), clicks on Rescan
// meanwhile make one more scan after it, never a second beside it, and each scan's list
// is shown once.
TEST(PortScan, RunsBesideTheWindowsThreadOneAtATime) {
  Window w;
  w.gate.Hold();
  w.presenter.FormCreate({});
  ASSERT_TRUE(w.gate.AwaitWaiting());
  EXPECT_TRUE(w.gate.Waiting()) << "FormCreate waited for the scan";
  EXPECT_TRUE(w.presenter.PortScanRunning());
  EXPECT_EQ(w.view.texts["Label1"], "Zandrel Version 1.0.1  Windows 18-06-10");
  w.view.next_file = ChosenFile{"C:\\images\\fw.hdf", "fw.hdf"};
  w.presenter.HdfFileButtonClick();
  EXPECT_EQ(w.view.texts["HdfFileNameLabel"], "fw.hdf");
  w.presenter.AddLogLine("a line");
  EXPECT_EQ(w.view.log, "\na line");
  for (int i = 0; i < 3; ++i) w.presenter.RescanSerialButtonClick();
  w.presenter.DevicesChanged();
  w.view.ProcessMessages();
  EXPECT_TRUE(w.gate.Waiting());
  EXPECT_EQ(w.view.ports_shown, 0);
  EXPECT_EQ(w.presenter.choices.SerialPortName, "");

  w.scan.ports = {"COM4"};  // read by the second scan: the first has taken its list
  w.gate.Release();
  w.Scanned();
  EXPECT_EQ(w.gate.Started(), 2);
  EXPECT_EQ(w.gate.MostAtOnce(), 1);
  EXPECT_EQ(w.view.ports_shown, 2);
  EXPECT_EQ(w.view.ports, (std::vector<std::string>{"COM4"}));
  EXPECT_EQ(w.presenter.choices.SerialPortName, "COM4");
  for (int i = 0; i < 5; ++i) w.view.ProcessMessages();
  EXPECT_EQ(w.view.ports_shown, 2);
}

// A window that goes while a scan is under way waits for the scan (which the driver's
// bound ends), and nothing of the scan reaches the view afterwards: not even its list,
// posted before the presenter went and served after.
TEST(PortScan, AWindowThatGoesMeanwhileIsNotShownItsList) {
  FakeView view;
  FakePort port;
  ScanGate gate;
  auto presenter = std::make_unique<MainPresenter>(view, port, [&] {
    MainPresenter::Hooks hooks;
    hooks.scan_ports = [&] { return gate.Scan({{"COM3"}, {}}, false); };
    return hooks;
  }());
  view.presenter = presenter.get();
  gate.Hold();
  presenter->RescanSerialButtonClick();
  ASSERT_TRUE(gate.AwaitWaiting());
  std::thread driver([&] {
    std::this_thread::sleep_for(100ms);
    gate.Release();
  });
  presenter->StopPortScan();  // returns once the scan has ended
  driver.join();
  EXPECT_FALSE(presenter->PortScanRunning());
  presenter->RescanSerialButtonClick();  // the window is going: no new scan
  EXPECT_FALSE(presenter->PortScanRunning());
  view.ProcessMessages();
  EXPECT_EQ(view.ports_shown, 0);
  EXPECT_EQ(gate.Started(), 1);

  // A list posted to the window, then the presenter gone before it was served.
  FakeView view2;
  auto second = std::make_unique<MainPresenter>(view2, port, [&] {
    MainPresenter::Hooks hooks;
    hooks.scan_ports = [] { return PortScan{{"COM3"}, {}}; };
    return hooks;
  }());
  view2.presenter = second.get();
  second->RescanSerialButtonClick();
  for (int i = 0; i < 2000 && !view2.CallsWaiting(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(view2.CallsWaiting());
  second.reset();
  view2.ProcessMessages();
  EXPECT_EQ(view2.ports_shown, 0);
}

// A device that comes or goes during a cable test does not make the list while the run
// has its port: once the run has ended, one scan follows. A click on Rescan meanwhile
// scans as it always did.
TEST(PortScan, ADeviceChangeDuringARunWaitsForItsEnd) {
  Window w;
  w.presenter.FormCreate({});
  w.Scanned();
  ASSERT_EQ(w.gate.Started(), 1);
  bool asked = false;
  w.view.on_box = [&](const Box&) {
    // The question of the cable test: the exchange runs.
    asked = true;
    EXPECT_TRUE(w.presenter.ExchangeRunning());
    w.presenter.DevicesChanged();
    w.presenter.DevicesChanged();
    EXPECT_FALSE(w.presenter.PortScanRunning());
    return DialogResult::Cancel;
  };
  w.presenter.CableTestButtonClick();
  w.RunToEnd();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(w.presenter.PortScanRunning());
  w.Scanned();
  EXPECT_EQ(w.gate.Started(), 2);
  EXPECT_EQ(w.view.ports_shown, 2);
  EXPECT_EQ(w.gate.WhilePortOpen(), 0);
}

// An upload clicked while a scan is opening ports waits for the scan's opens before it
// opens its own port, which it would otherwise find taken.
TEST(PortScan, AnExchangeWaitsForTheScansOpens) {
  Window w;
  w.presenter.FormCreate({});
  w.Scanned();
  w.gate.Hold();
  w.presenter.RescanSerialButtonClick();
  ASSERT_TRUE(w.gate.AwaitWaiting());
  bool asked_while_scanning = false;
  w.view.on_box = [&](const Box&) {
    asked_while_scanning = w.gate.Waiting();
    return DialogResult::Cancel;
  };
  w.presenter.CableTestButtonClick();
  std::thread driver([&] {
    std::this_thread::sleep_for(200ms);
    w.gate.Release();
  });
  w.RunToEnd();
  driver.join();
  EXPECT_FALSE(w.view.boxes.empty());
  EXPECT_FALSE(asked_while_scanning);
  w.Scanned();
}

// ---- Pumping -------------------------------------------------------------------------

// The exchange's waits are the hand-overs' alone: the window's events belong to its own
// thread, which the exchange never pumps.
TEST(Pump, TheExchangesWaitsLeaveTheWindowAlone) {
  Window w;
  w.presenter.ProcessMessages();
  w.presenter.WaitForMessages(std::chrono::steady_clock::now() + 20ms);
  EXPECT_EQ(w.view.pumps, 0);
  EXPECT_TRUE(w.view.waits.empty());
}

// Cancel, from the window's thread, wakes a wait of the exchange's at once.
TEST(Pump, CancelWakesTheExchangesWait) {
  Window w;
  std::atomic<bool> woken{false};
  std::thread exchange([&] {
    w.presenter.WaitForMessages(std::chrono::steady_clock::now() + 120s);
    woken = true;
  });
  std::this_thread::sleep_for(50ms);
  w.presenter.CancelButtonClick();
  exchange.join();  // a missed wake-up would hold this for two minutes: the test's time-out
  EXPECT_TRUE(woken);
  EXPECT_TRUE(w.presenter.engine.StopRequested());
}

TEST(Pump, ProcessingRunsTheSerialWorkersHandOvers) {
  Window w;
  auto& queue = HandOverQueue::Main();
  queue.Drain();  // takes back a wake-up an earlier Cancel left
  for (const bool waiting : {false, true}) {
    std::atomic<bool> ran{false};
    std::thread worker([&] { queue.Synchronize([&] { ran = true; }); });
    ASSERT_TRUE(queue.WaitUntil(std::chrono::steady_clock::now() + 60s));
    if (waiting)
      w.presenter.WaitForMessages(std::chrono::steady_clock::now() + 10ms);
    else
      w.presenter.ProcessMessages();
    EXPECT_TRUE(ran) << (waiting ? "WaitForMessages" : "ProcessMessages");
    if (!ran) queue.Drain();  // lets the worker go
    worker.join();
  }
}

// ---- The exchange's own thread --------------------------------------------------------

// While an upload waits for the recorder, the window's thread is free: its handlers run,
// a second start is refused with a line in the log, the choices may change without
// reaching the running exchange, and Cancel ends the wait at once (not after the
// recorder's 30 seconds).
TEST(Exchange, RunsBesideTheWindowsThread) {
  const zandrel::testing::TempFolder folder("zandrel-presenter-");
  const std::filesystem::path image = folder.Path() / "fw.hdf";
  {
    std::ofstream out(image, std::ios::binary);
    const std::string header = std::string("\x00\x12", 2) + std::string(14, 'h') + std::string("\x00\x00\x00\x05", 4);
    out << header << "12345";
  }
  Window w;
  w.presenter.FormCreate({});
  w.Scanned();
  w.view.next_file = ChosenFile{image.string(), "fw.hdf"};
  w.presenter.HdfFileButtonClick();
  w.presenter.StartButtonClick();
  ASSERT_TRUE(w.presenter.ExchangeRunning());
  // Served until the "Turn on" dialog shows: the exchange then waits for the recorder.
  for (int i = 0; i < 6000 && !w.view.turn_on; ++i) {
    w.view.WaitForMessages(10ms);
    w.view.ProcessMessages();
  }
  ASSERT_TRUE(w.view.turn_on) << w.view.log;
  EXPECT_EQ(w.port.name, "COM3");

  w.presenter.CableTestButtonClick();
  w.presenter.StartButtonClick();
  EXPECT_NE(w.view.log.find(std::string(kAlreadyRunningText) + "\n" + kAlreadyRunningText), std::string::npos)
      << w.view.log;
  w.view.selected = 1;
  w.presenter.SerialPortComboBoxChange();
  EXPECT_EQ(w.presenter.choices.SerialPortName, "\\\\.\\COM12");

  const auto cancelled = std::chrono::steady_clock::now();
  w.presenter.CancelButtonClick();
  EXPECT_FALSE(w.view.closed);        // held back until the run has ended
  EXPECT_THROW(w.RunToEnd(), Ended);  // the strict wait's fatal error ends the program
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 20s);
  EXPECT_FALSE(w.presenter.ExchangeRunning());
  EXPECT_EQ(w.port.name, "COM3");  // the port chosen at the click
  ASSERT_FALSE(w.view.boxes.empty());
  EXPECT_EQ(w.view.boxes.back().kind, BoxKind::Error);
  EXPECT_EQ(w.view.boxes.back().text, "Error location 1.  Error waiting for 2");
}

// A window that goes while a run is still under way (its toolkit ended) stops the run and
// waits for it, serving its last calls.
TEST(Exchange, StoppedWhenTheWindowGoes) {
  Window w;
  w.view.on_box = [&](const Box&) { return DialogResult::Ok; };
  w.view.checked.clear();
  w.presenter.FormCreate({});
  w.Scanned();
  w.presenter.CableTestButtonClick();
  w.presenter.StopExchange();
  EXPECT_FALSE(w.presenter.ExchangeRunning());
  EXPECT_FALSE(w.port.open);
  EXPECT_FALSE(w.view.closed);  // the run's end neither closes nor ends anything then
}

}  // namespace
}  // namespace zandrel
