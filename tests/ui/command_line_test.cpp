#include "ui/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/scripted_front_end.h"
#include "ui/form_rules.h"

namespace zandrel::testing {
namespace {

TEST(ParseCommandLine, ReadsTheDebugLevelOrShowsTheUsage) {
  struct Case {
    std::vector<std::string> args;
    int level;  // -1: the usage message ends the process
  };
  const Case cases[] = {
      {{}, 0},
      {{"-d", "3"}, 3},
      {{"-d"}, 0},
      {{"-d3"}, 0},
      {{"-d3", "2"}, 2},
      {{"-debug", "2"}, 2},
      {{"-d", "12"}, 12},
      {{"-d", "-d", "2"}, 2},
      {{"-d", "3", "-x"}, 3},
      {{"image.hdf", "-d", "3"}, 0},
      {{"-"}, 0},
      {{"-d", "$0A"}, 10},
      {{"-d", "0x1F"}, 31},
      {{"-d", "2x"}, 2},
      {{"-d", "-1"}, -1},
      {{"-D", "3"}, -1},
      {{"-x"}, -1},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ScriptedFrontEnd ui;
    WindowChoices choices;
    choices.SerialPortName = "stale";
    choices.HdfFileName = "stale";
    choices.DebugLevel = 7;
    if (c.level >= 0) {
      ParseCommandLine(choices, ui, c.args);
      EXPECT_EQ(choices.DebugLevel, c.level);
      EXPECT_TRUE(ui.boxes.empty());
    } else {
      try {
        ParseCommandLine(choices, ui, c.args);
        ADD_FAILURE() << "no usage message";
      } catch (const ProcessEnded& end) {
        EXPECT_EQ(end.exit_code, 0);
        EXPECT_EQ(end.reason, EndReason::Usage);
      }
      ASSERT_EQ(ui.boxes.size(), 1u);
      EXPECT_EQ(ui.boxes[0].text, "useage: [-d [0..3]]\n\rVersion 1.0.1  Windows 18-06-10");
    }
    EXPECT_EQ(choices.SerialPortName, "");
    EXPECT_EQ(choices.HdfFileName, "");
  }
}

}  // namespace
}  // namespace zandrel::testing
