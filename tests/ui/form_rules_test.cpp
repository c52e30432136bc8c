// The rules and the layout both windows share (ui/form_design.h, ui/form_rules.h).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "tests/support/scripted_front_end.h"
#include "tests/support/temp_folder.h"
#include "ui/form_design.h"
#include "ui/form_rules.h"

namespace zandrel {
namespace {

using testing::FakePort;
using testing::ScriptedFrontEnd;
using testing::ShownBox;

struct ScaleCase {
  int design;
  int dpi;
  int expected;
};

void PrintTo(const ScaleCase& c, std::ostream* out) { *out << c.design << " at " << c.dpi << " dpi"; }

class ScaleTest : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ScaleTest, RoundsToTheNearestPixelHalvesAwayFromZero) {
  const ScaleCase& c = GetParam();
  EXPECT_EQ(design::Scale(c.design, c.dpi), c.expected) << c.design << " at " << c.dpi << " dpi";
}

INSTANTIATE_TEST_SUITE_P(Figures, ScaleTest,
                         ::testing::Values(ScaleCase{20, 108, 20}, ScaleCase{20, 96, 18}, ScaleCase{153, 96, 136},
                                           ScaleCase{13, 96, 12}, ScaleCase{12, 96, 11}, ScaleCase{18, 96, 16},
                                           ScaleCase{440, 96, 391}, ScaleCase{495, 96, 440}, ScaleCase{20, 144, 27},
                                           ScaleCase{1, 162, 2}, ScaleCase{3, 162, 5}, ScaleCase{-3, 162, -5},
                                           ScaleCase{0, 192, 0}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(FormDesign, EveryControlOnceInsideTheClientArea) {
  std::set<std::string_view> names;
  for (const design::Control& c : design::MainControls()) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(c.left, 0) << c.name;
    EXPECT_GE(c.top, 0) << c.name;
    EXPECT_LE(c.left + c.width, design::kMainClientWidth) << c.name;
    EXPECT_LE(c.top + c.height, design::kMainClientHeight) << c.name;
    EXPECT_EQ(design::FindMainControl(c.name), &c);
  }
  EXPECT_EQ(names.size(), 21u);
  EXPECT_EQ(design::FindMainControl("Nothing"), nullptr);
}

TEST(FormDesign, TheTabOrderNamesControlsOfTheTable) {
  const std::vector<std::string_view> order(design::MainTabOrder().begin(), design::MainTabOrder().end());
  ASSERT_EQ(order.size(), 13u);
  EXPECT_EQ(order.front(), "ProgressBar");
  EXPECT_EQ(order.back(), "RescanSerialButton");
  for (std::string_view name : order) {
    const design::Control* c = design::FindMainControl(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_NE(c->kind, design::Kind::Label) << name;
  }
}

struct Surroundings {
  ScriptedFrontEnd ui;
  WindowChoices choices;
};

struct StartCase {
  const char* file;
  const char* port;
  bool enabled;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << "file \"" << c.file << "\", port \"" << c.port << '"'; }

class StartRuleTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartRuleTest, EnabledExactlyWithAFileAndAPort) {
  Surroundings s;
  s.choices.HdfFileName = GetParam().file;
  s.choices.SerialPortName = GetParam().port;
  EXPECT_EQ(StartEnabled(s.choices), GetParam().enabled);
}

INSTANTIATE_TEST_SUITE_P(Choices, StartRuleTest,
                         ::testing::Values(StartCase{"", "", false}, StartCase{"fw.hdf", "", false},
                                           StartCase{"", "COM3", false}, StartCase{"fw.hdf", "COM3", true},
                                           StartCase{"C:\\a b\\FW.HDF", "\\\\.\\COM12", true}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// The box's own loop has idle moments: the reminder must be no longer due while it shows.
class ReminderFrontEnd : public ScriptedFrontEnd {
 public:
  DialogResult ShowInformation(const std::string& text, bool with_cancel) override {
    due_while_shown.push_back(choices->ShowPowerOffReminder);
    return ScriptedFrontEnd::ShowInformation(text, with_cancel);
  }
  WindowChoices* choices = nullptr;
  std::vector<bool> due_while_shown;
};

TEST(PowerOffReminder, ShownOnceAndNoLongerDueWhileItShows) {
  ReminderFrontEnd ui;
  WindowChoices choices;
  ui.choices = &choices;
  EXPECT_TRUE(ShowPowerOffReminderIfDue(choices, ui));
  EXPECT_FALSE(ShowPowerOffReminderIfDue(choices, ui));
  EXPECT_FALSE(ShowPowerOffReminderIfDue(choices, ui));
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].kind, ShownBox::Information);
  EXPECT_FALSE(ui.boxes[0].with_cancel);
  EXPECT_EQ(ui.boxes[0].text, "Please ensure that the Humax is turned off using the switch at the back");
  EXPECT_EQ(ui.due_while_shown, std::vector<bool>{false});
}

TEST(VersionCaption, CompletesLabel1) {
  EXPECT_EQ(VersionCaption(design::MainControls()[0].caption), "Zandrel Version 1.0.1  Windows 18-06-10");
}

TEST(ReadmeCaption, NamesTheInstalledReadmeElseKeepsTheDesign) {
  namespace fs = std::filesystem;
  const zandrel::testing::TempFolder folder("zandrel-readme-");
  const fs::path& root = folder.Path();
  const std::string design_caption(design::FindMainControl("Label4")->caption);
  EXPECT_EQ(ReadmeCaption(design_caption, fs::path()), "See <README.md> for more information.");

  // Linux: <prefix>/bin/zandrel and <prefix>/share/doc/zandrel/README.md.
  fs::create_directories(root / "usr" / "bin");
  EXPECT_EQ(ReadmeCaption(design_caption, root / "usr" / "bin" / "zandrel"), design_caption);
  fs::create_directories(root / "usr" / "share" / "doc" / "zandrel");
  std::ofstream(root / "usr" / "share" / "doc" / "zandrel" / "README.md") << "# Zandrel\n";
  EXPECT_EQ(ReadmeCaption(design_caption, root / "usr" / "bin" / "zandrel"),
            "See <" + (root / "usr" / "share" / "doc" / "zandrel" / "README.md").string() + "> for more information.");

  // Windows: one folder, the README beside the program.
  fs::create_directories(root / "Zandrel");
  std::ofstream(root / "Zandrel" / "README.md") << "# Zandrel\n";
  EXPECT_EQ(ReadmeCaption(design_caption, root / "Zandrel" / "zandrel.exe"),
            "See <" + (root / "Zandrel" / "README.md").string() + "> for more information.");
  // The Windows user's own page, where it is installed beside the program.
  std::ofstream(root / "Zandrel" / "windows.html") << "<!DOCTYPE html>\n";
  EXPECT_EQ(ReadmeCaption(design_caption, root / "Zandrel" / "zandrel.exe"),
            "See <" + (root / "Zandrel" / "windows.html").string() + "> for more information.");
}

struct PortAtCase {
  int index;
  const char* expected;
};

void PrintTo(const PortAtCase& c, std::ostream* out) { *out << "entry " << c.index; }

class PortAtTest : public ::testing::TestWithParam<PortAtCase> {};

TEST_P(PortAtTest, TheSelectedEntryOrNothing) {
  const std::vector<std::string> listed = {"COM3", "\\\\.\\COM12"};
  EXPECT_EQ(PortAt(listed, GetParam().index), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Indexes, PortAtTest,
                         ::testing::Values(PortAtCase{0, "COM3"}, PortAtCase{1, "\\\\.\\COM12"}, PortAtCase{-1, ""},
                                           PortAtCase{2, ""}, PortAtCase{-2, ""}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(TakePortScan, TheFirstPortBecomesSerialPortNameAndAdviceIsLoggedOnce) {
  Surroundings s;
  std::string last_advice;
  s.choices.SerialPortName = "COM9";
  PortScan scan;
  scan.ports = {"COM3", "\\\\.\\COM12"};
  EXPECT_EQ(TakePortScan(s.choices, s.ui, scan, "advice A", last_advice), scan.ports);
  EXPECT_EQ(s.choices.SerialPortName, "COM3");
  EXPECT_EQ(TakePortScan(s.choices, s.ui, scan, "advice A", last_advice), scan.ports);  // said already
  EXPECT_EQ(s.ui.log, std::vector<std::string>{"advice A"});

  const PortScan none;
  EXPECT_TRUE(TakePortScan(s.choices, s.ui, none, "", last_advice).empty());
  EXPECT_EQ(s.choices.SerialPortName, "");
  EXPECT_TRUE(TakePortScan(s.choices, s.ui, none, "advice A", last_advice).empty());  // new again after a change
  EXPECT_EQ(s.ui.log, (std::vector<std::string>{"advice A", "advice A"}));
}

}  // namespace
}  // namespace zandrel
