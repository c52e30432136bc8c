// The parts of the command-line front end that need no port: the progress line, what
// sysfs tells of a port, who holds a port open, and the exit code a run's outcome gives.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "cli/port_info.h"
#include "cli/progress_bar.h"
#include "cli/terminal_front_end.h"
#include "cli/text.h"
#include "engine/com_port_link.h"
#include "tests/support/child_process.h"
#include "tests/support/pty.h"
#include "tests/support/temp_folder.h"

namespace zandrel::cli {
namespace {

namespace fs = std::filesystem;

// Elapsed seconds and bytes give the rate, and the bytes still to send give the time left. The bar
// and the percentage follow the block counts instead.
struct ProgressCase {
  int done, total;
  std::int64_t bytes_done, bytes_total;
  double seconds;
  std::string expected;
};

TEST(ProgressLine, ShowsBlocksPercentRateAndTimeLeft) {
  // Half of 40960 bytes in 2.0 s is 10240 B/s, shown as 10.0 KiB/s, and the other 20480 bytes need
  // 2 s more. Bar cells round down: 100 of 400 blocks is 7.5 of 30 cells, drawn as 7. Time left
  // does not: 1.5 s shows as 0:02. With no time elapsed there is no rate to divide by, so dashes
  // stand in. Below 1024 B/s the unit stays B/s, and from an hour on the time gains an hours
  // field.
  const ProgressCase cases[] = {
      {0, 10, 0, 40960, 0.0, "[..............................] 0/10 blocks  0%  -- B/s  --:-- left"},
      {5, 10, 20480, 40960, 2.0, "[###############...............] 5/10 blocks  50%  10.0 KiB/s  0:02 left"},
      {1, 3, 4096, 12288, 4.0, "[##########....................] 1/3 blocks  33%  1.0 KiB/s  0:08 left"},
      {100, 400, 409600, 1638400, 0.5, "[#######.......................] 100/400 blocks  25%  800.0 KiB/s  0:02 left"},
      {10, 1000, 40960, 4100000, 60.0, "[..............................] 10/1000 blocks  1%  683 B/s  1:39:06 left"},
      {7, 7, 28000, 28000, 3.0, "[##############################] 7/7 blocks  100%  9.1 KiB/s  0:00 left"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatProgress(c.done, c.total, c.bytes_done, c.bytes_total, c.seconds), c.expected)
        << c.done << "/" << c.total;
  }
}

// Width is in columns, and 0 means no limit.
struct FittedCase {
  int width;
  std::string expected;
};

// The bar narrows to fit; below a useful bar the figures go, the least needed first.
TEST(ProgressLine, FitsTheWidthItIsGiven) {
  // The full line takes 72 columns, so it fits 79 but not 59, where the bar shrinks to 13 cells.
  // At 49 the rate goes, at 35 the block count too, and at 24 the bar itself. At 10 even the
  // percentage and time are too long, so the text is cut and ends in three dots, exactly 10
  // characters.
  const FittedCase cases[] = {
      {0, "[###############...............] 5/10 blocks  50%  10.0 KiB/s  0:02 left"},
      {120, "[###############...............] 5/10 blocks  50%  10.0 KiB/s  0:02 left"},
      {79, "[###############...............] 5/10 blocks  50%  10.0 KiB/s  0:02 left"},
      {59, "[######.......] 5/10 blocks  50%  10.0 KiB/s  0:02 left"},
      {49, "[########........] 5/10 blocks  50%  0:02 left"},
      {35, "[########........] 50%  0:02 left"},
      {26, "[###....] 50%  0:02 left"},
      {24, "50%  0:02 left"},
      {20, "50%  0:02 left"},
      {10, "50%  0:..."},
  };
  for (const auto& c : cases) {
    const std::string line = FormatProgress(5, 10, 20480, 40960, 2.0, c.width);
    EXPECT_EQ(line, c.expected) << c.width;
    if (c.width > 0) {
      // Bytes equal columns here because the line is plain ASCII.
      EXPECT_LE(static_cast<int>(line.size()), c.width);
    }
  }
  // The bar keeps its width while the figures after it grow.
  EXPECT_EQ(FormatProgress(1, 33, 4096, 135168, 1.0, 59).find(']'),
            FormatProgress(32, 33, 131072, 135168, 12.0, 59).find(']'));
}

TEST(ProgressLine, StepsAndSummary) {
  // 17 of 33 blocks is 51.5%, rounded down to 51, although the bytes alone would give 52%. The
  // rate is 69632 / 6.4 = 10880 B/s, and the remaining 62368 bytes take 5.7 s, shown as 0:06.
  EXPECT_EQ(FormatProgressStep(17, 33, 69632, 132000, 6.4), "Sent 51% (17 of 33 blocks), 10.6 KiB/s, 0:06 left");
  EXPECT_EQ(FormatProgressStep(0, 33, 0, 132000, 0.0), "Sent 0% (0 of 33 blocks), -- B/s, --:-- left");
  // Elapsed time rounds up, 12.2 s to 0:13, but the average uses the exact seconds: 132020 / 12.2
  // is about 10821 B/s, or 10.6 KiB/s.
  EXPECT_EQ(FormatTransferSummary(132020, 12.2, 0),
            "Sent 132,020 bytes in 0:13 (10.6 KiB/s on average); no chunk sent again.");
  EXPECT_EQ(FormatTransferSummary(1234567, 61.0, 1),
            "Sent 1,234,567 bytes in 1:01 (19.8 KiB/s on average); 1 chunk sent again.");
  EXPECT_EQ(FormatTransferSummary(999, 0.5, 3), "Sent 999 bytes in 0:01 (2.0 KiB/s on average); 3 chunks sent again.");
}

struct WrapCase {
  std::string text;
  int width;
  std::string expected;
};

TEST(Text, WrapsAtBlanksKeepingIndentationAndBreaks) {
  // At width 9, "one two" takes 7 columns and adding "three" would make 13, so the line breaks
  // there. Continuation lines repeat the leading blanks, which count towards the width. A word
  // longer than the width stays whole on its own line, and width 0 turns wrapping off.
  const WrapCase cases[] = {
      {"short line", 40, "short line"},
      {"one two three four", 9, "one two\nthree\nfour"},
      {"   indented words that wrap", 15, "   indented\n   words that\n   wrap"},
      {"first\n\nsecond line here", 8, "first\n\nsecond\nline\nhere"},
      {"averyveryverylongword x", 6, "averyveryverylongword\nx"},
      {"no limit at all", 0, "no limit at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(WrapText(c.text, c.width), c.expected) << c.text << " @" << c.width;
  EXPECT_EQ(GroupDigits(0), "0");
  EXPECT_EQ(GroupDigits(999), "999");
  EXPECT_EQ(GroupDigits(1000), "1,000");
  EXPECT_EQ(GroupDigits(132020), "132,020");
  // The sign is no digit: groups of three are counted from the right and no comma follows the
  // minus.
  EXPECT_EQ(GroupDigits(-2147483648LL), "-2,147,483,648");
}

// Builds a small sysfs tree in a temporary folder and hands its root to DescribePort, so the
// results do not depend on the machine's own ports.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace("zandrel-sysfs-");
    root_ = folder_->Path();
  }
  void TearDown() override { folder_.reset(); }

  // The text gets a line break, as sysfs attributes have; the expected output shows that the
  // reader must strip it.
  void File(const fs::path& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text << "\n";
  }
  // The target is stored as given and resolved from the link's own folder, so the number of "../"
  // must match the link's depth. It need not exist.
  void Link(const fs::path& path, const fs::path& target) {
    fs::create_directories((root_ / path).parent_path());
    fs::create_directory_symlink(target, root_ / path);
  }

  // Optional so that each test gets its folder in SetUp and gives it up in TearDown.
  std::optional<testing::TempFolder> folder_;
  fs::path root_;
};

TEST_F(FakeSysfs, UsbAdapterShowsItsDriverIdsAndSerialNumber) {
  const fs::path usb = "devices/pci0000:00/0000:00:14.0/usb1/1-2";
  File(usb / "idVendor", "0403");
  File(usb / "idProduct", "6001");
  File(usb / "serial", "A50285BI");
  File(usb / "manufacturer", "FTDI");
  File(usb / "product", "FT232R USB UART");
  fs::create_directories(root_ / usb / "1-2:1.0/ttyUSB0/tty/ttyUSB0");
  // The driver folders are not created, so these links lead nowhere; the name ftdi_sio can come
  // only from the link's target text.
  Link(usb / "1-2:1.0/ttyUSB0/driver", "../../../../../../../bus/usb-serial/drivers/ftdi_sio");
  Link(usb / "1-2:1.0/driver", "../../../../../../bus/usb/drivers/ftdi_sio");
  Link("class/tty/ttyUSB0", "../../" / usb / "1-2:1.0/ttyUSB0/tty/ttyUSB0");
  // From here the search starts at the port's folder; the USB ids lie two levels further up, in
  // 1-2.
  fs::create_directory_symlink(root_ / usb / "1-2:1.0/ttyUSB0", root_ / usb / "1-2:1.0/ttyUSB0/tty/ttyUSB0/device");

  EXPECT_EQ(FormatPortInfo(DescribePort("/dev/ttyUSB0", root_)),
            "/dev/ttyUSB0  driver ftdi_sio  usb 0403:6001  serial A50285BI  (FTDI FT232R USB UART)");
}

TEST_F(FakeSysfs, BuiltInPortShowsTheDriverBehindTheSerialCore) {
  // Newer kernels put the serial core's own port and controller devices between the tty
  // and the device that the real driver binds to.
  const fs::path uart = "devices/pnp0/00:00";
  fs::create_directories(root_ / uart / "00:00:0/00:00:0.0");
  Link(uart / "00:00:0/00:00:0.0/driver", "../../../../../bus/serial-base/drivers/port");
  Link(uart / "00:00:0/driver", "../../../../bus/serial-base/drivers/ctrl");
  // The two nearer driver links point into bus/serial-base and must be passed over, or the port
  // would show "port" or "ctrl" as its driver.
  Link(uart / "driver", "../../../bus/pnp/drivers/serial");
  fs::create_directories(root_ / "class/tty");
  fs::create_directories(root_ / "ttyS0-node");
  Link("class/tty/ttyS0", "../../ttyS0-node");
  fs::create_directory_symlink(root_ / uart / "00:00:0/00:00:0.0", root_ / "ttyS0-node/device");

  const PortInfo info = DescribePort("/dev/ttyS0", root_);
  EXPECT_EQ(FormatPortInfo(info), "/dev/ttyS0  driver serial");
}

TEST_F(FakeSysfs, DeviceWithoutSysfsEntryShowsNoDriver) {
  fs::create_directories(root_ / "class/tty");
  EXPECT_EQ(FormatPortInfo(DescribePort("/dev/pts/7", root_)), "/dev/pts/7  driver -");
}

TEST(PortHolder, BusyPortHintNamesTheProcessHoldingIt) {
  const testing::Pty pty;
  const std::string& path = pty.SlavePath();
  // A sleeping child holds the port open on its standard input; the child holds the slave
  // only (the master is not inherited): with the master too, it would be the pty's far end.
  testing::Child holder({"/bin/sh", "-c", "exec sleep 60 < " + path});
  std::string hint;
  // The child needs time to start and open the port, and may first appear as the shell. Polling
  // every 10 ms for up to about 5 s waits for sleep; exec keeps the process id, so Pid() still
  // matches.
  for (int i = 0; i < 500 && hint.find("(sleep)") == std::string::npos; ++i) {
    usleep(10000);
    hint = PortOpenHint(EBUSY, path);
  }
  EXPECT_EQ(hint, "Hint: " + path + " is held open by process " + std::to_string(holder.Pid()) +
                      " (sleep); end it, then try again.");
}

// A device of the group root: nobody should join root; a udev rule hands it over instead.
TEST(PortHolder, RootOwnedDeviceHintSuggestsAUdevRuleNotJoiningRoot) {
  // The rest rests on this group, so the test stops here if the system differs.
  ASSERT_EQ(DeviceGroup("/dev/null"), "root");
  // The error is passed in, not provoked: /dev/null need not refuse the open.
  const std::string hint = PortOpenHint(EACCES, "/dev/null");
  EXPECT_EQ(hint.find("usermod"), std::string::npos) << hint;
  EXPECT_NE(hint.find("udev rule"), std::string::npos) << hint;
  EXPECT_NE(hint.find("KERNEL==\"null\", GROUP=\"dialout\""), std::string::npos) << hint;
  EXPECT_EQ(PortOpenHint(ENOTTY, "/tmp/image.hdf"), "Hint: /tmp/image.hdf is not a serial port.");
}

TEST(PortHolder, NoHintForAnErrorItCannotHelpWith) { EXPECT_EQ(PortOpenHint(EIO, "/dev/ttyUSB9"), ""); }

// The exit code comes from how the engine said the run ended, never from the words of
// the closing box.
TEST(RunExitCode, OnlyARunTheEngineCallsFinishedEndsWithZero) {
  // Declared outside the blocks because each front end in turn uses it and must be gone before it
  // is.
  ComPortLink link;
  {
    TerminalFrontEnd front_end(TerminalOptions{}, link);
    front_end.ShowInformation("Data transfer finished.", false);
    EXPECT_EQ(front_end.Finish(), kStoppedShort) << "the closing words without a finished run";
  }
  {
    TerminalFrontEnd front_end(TerminalOptions{}, link);
    front_end.RunEnded({RunResult::Finished});
    front_end.ShowInformation("Some other closing words.", false);
    EXPECT_EQ(front_end.Finish(), 0);
  }
  for (const RunResult result : {RunResult::PortNotOpened, RunResult::ImageRejected, RunResult::ImageUnreadable,
                                 RunResult::Cancelled, RunResult::Fatal}) {
    // A new front end for each result, so that no earlier outcome can carry over into Finish.
    TerminalFrontEnd front_end(TerminalOptions{}, link);
    front_end.RunEnded({result, 12});
    EXPECT_EQ(front_end.Finish(), kStoppedShort) << static_cast<int>(result);
  }
}

}  // namespace
}  // namespace zandrel::cli
