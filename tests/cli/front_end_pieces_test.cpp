// The parts of the command-line front end that need no port: the progress line, what
// sysfs tells of a port, who holds a port open, and the exit code a run's outcome gives.

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "child_process.h"
#include "cli/port_info.h"
#include "cli/progress_bar.h"
#include "cli/terminal_front_end.h"
#include "engine/com_port_link.h"

namespace zandrel::cli {
namespace {

namespace fs = std::filesystem;

struct ProgressCase {
  int done, total;
  std::int64_t bytes_done, bytes_total;
  double seconds;
  std::string expected;
};

TEST(ProgressLine, ShowsBlocksPercentRateAndTimeLeft) {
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

class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zandrel-sysfs-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
  }
  void TearDown() override { fs::remove_all(root_); }

  void File(const fs::path& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text << "\n";
  }
  void Link(const fs::path& path, const fs::path& target) {
    fs::create_directories((root_ / path).parent_path());
    fs::create_directory_symlink(target, root_ / path);
  }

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
  Link(usb / "1-2:1.0/ttyUSB0/driver", "../../../../../../../bus/usb-serial/drivers/ftdi_sio");
  Link(usb / "1-2:1.0/driver", "../../../../../../bus/usb/drivers/ftdi_sio");
  Link("class/tty/ttyUSB0", "../../" / usb / "1-2:1.0/ttyUSB0/tty/ttyUSB0");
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
  int master = -1, slave = -1;
  char path[64];
  ASSERT_EQ(openpty(&master, &slave, path, nullptr, nullptr), 0);
  close(slave);
  // The child holds the slave only: with the master too, it would be the pty's far end.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  // A sleeping child holds the port open on its standard input.
  testing::Child holder({"/bin/sh", "-c", std::string("exec sleep 60 < ") + path});
  std::string hint;
  for (int i = 0; i < 500 && hint.find("(sleep)") == std::string::npos; ++i) {
    usleep(10000);
    hint = PortOpenHint(EBUSY, path);
  }
  EXPECT_EQ(hint, std::string("Hint: ") + path + " is held open by process " + std::to_string(holder.Pid()) +
                      " (sleep); end it, then try again.");
  close(master);
}

TEST(PortHolder, NoHintForAnErrorItCannotHelpWith) { EXPECT_EQ(PortOpenHint(ENOENT, "/dev/ttyUSB9"), ""); }

// The exit code comes from how the engine said the run ended, never from the words of
// the closing box.
TEST(RunExitCode, OnlyARunTheEngineCallsFinishedEndsWithZero) {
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
    TerminalFrontEnd front_end(TerminalOptions{}, link);
    front_end.RunEnded({result, 12});
    EXPECT_EQ(front_end.Finish(), kStoppedShort) << static_cast<int>(result);
  }
}

}  // namespace
}  // namespace zandrel::cli
