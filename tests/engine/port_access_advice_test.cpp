// What the front ends tell a user about serial ports their user may not open: join the
// device's group, or, for a device of root's, the udev rule that hands it to dialout.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "engine/port_access_advice.h"
#include "tests/support/temp_folder.h"

namespace zandrel {
namespace {

namespace fs = std::filesystem;

const std::string kJoinDialout = "join it with \"sudo usermod -aG dialout $USER\", then log out and in again";

// The rule line for a device of the kernel's name `name`.
std::string RuleLine(const std::string& name) {
  return "SUBSYSTEM==\"tty\", KERNEL==\"" + name + "\", GROUP=\"dialout\", MODE=\"0660\"";
}

const std::string kApplyRule =
    " into /etc/udev/rules.d/70-serial-port.rules, run \"sudo udevadm control --reload && sudo udevadm trigger\", "
    "and join dialout if you are not in it.";

SkippedPort NotAllowed(const std::string& name, const std::string& group) {
  return {name, PortSkip::NotAllowed, EACCES, "Permission denied", group};
}

struct HintCase {
  const char* port;
  const char* group;
  std::string hint;
};

TEST(PortAccessHint, JoinsTheGroupOrHandsTheDeviceToDialout) {
  const HintCase cases[] = {
      {"/dev/ttyACM0", "dialout",
       "Hint: your user may not open /dev/ttyACM0, which belongs to the group dialout; " + kJoinDialout + "."},
      {"/dev/ttyUSB2", "uucp",
       "Hint: your user may not open /dev/ttyUSB2, which belongs to the group uucp; join it with \"sudo usermod -aG "
       "uucp $USER\", then log out and in again."},
      // Nobody should join root for a port.
      {"/dev/zandrel-no-ttyS1", "root",
       "Hint: your user may not open /dev/zandrel-no-ttyS1, which belongs to the group root. Give it to the group "
       "dialout with a udev rule: put the line " +
           RuleLine("zandrel-no-ttyS1") + kApplyRule},
      {"/dev/zandrel-no-ttyS2", "",
       "Hint: your user may not open /dev/zandrel-no-ttyS2. Give it to the group dialout with a udev rule: put the "
       "line " +
           RuleLine("zandrel-no-ttyS2") + kApplyRule},
  };
  for (const HintCase& c : cases) EXPECT_EQ(PortAccessHint(c.port, c.group), c.hint) << c.port << " " << c.group;
}

// A udev rule matches the kernel's name of the device, not the name of a link to it.
TEST(PortAccessHint, TheRuleNamesTheDeviceALinkLeadsTo) {
  const testing::TempFolder folder("zandrel-advice-");
  const fs::path& dir = folder.Path();
  fs::create_directories(dir / "by-id");
  std::ofstream(dir / "ttyUSB7").put('\n');
  std::error_code error;
  fs::create_symlink(dir / "ttyUSB7", dir / "by-id" / "usb-FTDI-if00-port0", error);
  if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
  const std::string link = (dir / "by-id" / "usb-FTDI-if00-port0").string();
  const std::string hint = PortAccessHint(link, "root");
  EXPECT_NE(hint.find(RuleLine("ttyUSB7")), std::string::npos) << hint;
  EXPECT_EQ(hint.find("usb-FTDI-if00-port0\""), std::string::npos) << hint;
}

struct AdviceCase {
  const char* title;
  std::vector<SkippedPort> skipped;
  std::string advice;
};

TEST(NoAccessAdvice, NamesThePortsAndHowToGetAccessGroupByGroup) {
  const AdviceCase cases[] = {
      {"nothing left out", {}, ""},
      {"left out for other reasons than permission",
       {{"/dev/ttyS0", PortSkip::Console, 0, "", ""},
        {"/dev/ttyUSB4", PortSkip::Unavailable, EBUSY, "Device or resource busy", ""}},
       ""},
      {"one port of dialout",
       {{"/dev/ttyS0", PortSkip::Console, 0, "", ""}, NotAllowed("/dev/ttyUSB3", "dialout")},
       "Not listed, as this user may not open it: /dev/ttyUSB3. /dev/ttyUSB3 belongs to the group dialout: " +
           kJoinDialout + " (the new group counts from the next login)."},
      {"two groups, root and a group the system does not name: groups in the order found, then the rules",
       {NotAllowed("/dev/ttyUSB0", "dialout"), NotAllowed("/dev/zandrel-no-ttyS1", "root"),
        NotAllowed("/dev/ttyACM0", "uucp"), NotAllowed("/dev/ttyUSB1", "dialout"),
        NotAllowed("/dev/zandrel-no-ttyS2", "")},
       "Not listed, as this user may not open them: /dev/ttyUSB0, /dev/ttyUSB1, /dev/ttyACM0, "
       "/dev/zandrel-no-ttyS1, /dev/zandrel-no-ttyS2. /dev/ttyUSB0, /dev/ttyUSB1 belong to the group dialout: " +
           kJoinDialout +
           " (the new group counts from the next login). /dev/ttyACM0 belongs to the group uucp: join it with \"sudo "
           "usermod -aG uucp $USER\", then log out and in again (the new group counts from the next login). "
           "/dev/zandrel-no-ttyS1 belongs to root alone. /dev/zandrel-no-ttyS2 belongs to a group the system does "
           "not name. Give them to the group dialout with udev rules: put the lines " +
           RuleLine("zandrel-no-ttyS1") + " and " + RuleLine("zandrel-no-ttyS2") + kApplyRule},
  };
  for (const AdviceCase& c : cases) EXPECT_EQ(NoAccessAdvice({{"/dev/ttyS9"}, c.skipped}), c.advice) << c.title;
}

}  // namespace
}  // namespace zandrel
