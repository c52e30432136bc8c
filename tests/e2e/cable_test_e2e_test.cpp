/*
 * Runs the engine's cable test against several far ends: the simulator in loop-back mode, a silent
 * pty and a pipe joined by socat. A test sets the port, RunCableTest hands the settings to the
 * engine and runs the click handler, and the scripted front end ui_ collects the log lines and
 * boxes that are then compared. The last test opens a port in a forked child, since the test
 * process could not take root back after giving it up.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/pty.h"

extern char** environ;

namespace zandrel::testing {
namespace {

// Compared whole, so a missing, extra or reordered line fails the pass.
const std::vector<std::string> kPassLog = {"",
                                           "Sending a single byte",
                                           "Received a single byte",
                                           "Sending 16 bytes",
                                           "Received 16 bytes",
                                           "Sending 256 bytes",
                                           "Received 256 bytes"};

class LoopBackTest : public SimulatorTest {
 protected:
  // ASSERT_EQ guards the two index accesses but leaves only this helper; the calling test goes on.
  void ExpectPassed() {
    EXPECT_EQ(ui_.log, kPassLog);
    ASSERT_EQ(ui_.boxes.size(), 2u);
    EXPECT_TRUE(ui_.boxes[0].with_cancel);
    EXPECT_NE(ui_.boxes[0].text.find("connect together pins 2 and 3"), std::string::npos);
    EXPECT_EQ(ui_.boxes[1].text, "The serial port and cable appear to be working.");
    EXPECT_FALSE(link_.IsOpen()) << "the port is released at the end";
  }
};

TEST_F(LoopBackTest, PassesThroughTheLoopBackAtEverySpeed) {
  for (TransferSpeed speed : {TransferSpeed::Normal, TransferSpeed::Slow, TransferSpeed::VerySlow}) {
    SCOPED_TRACE(static_cast<int>(speed));
    sim::Config config;
    config.loopback = true;
    StartSimulator(config);
    ui_.log.clear();
    // ui_ outlives the loop pass; without this the second pass would find four boxes where
    // ExpectPassed wants two.
    ui_.boxes.clear();
    ui_.speed = speed;
    EXPECT_EQ(RunCableTest(), std::nullopt);
    ExpectPassed();
    const sim::Report report = FinishSimulator();
    // 1 + 16 + 256 bytes, all sent back.
    EXPECT_EQ(report.sessions.at(0).echoed, 273u);
  }
}

TEST_F(LoopBackTest, TwoTestsInARowDrawDifferentBytes) {
  sim::Config config;
  config.loopback = true;
  config.sessions = 2;
  StartSimulator(config);
  ASSERT_EQ(RunCableTest(), std::nullopt);
  // Kept by value, since the next run replaces the engine's buffer.
  const ByteString first = engine_.CurrentRun().DataBuffer;
  ASSERT_EQ(RunCableTest(), std::nullopt);
  EXPECT_EQ(first.size(), 256u);
  EXPECT_NE(engine_.CurrentRun().DataBuffer, first);
  FinishSimulator();
}

TEST_F(LoopBackTest, ALostByteEndsWithItsLocation) {
  struct Case {
    std::uint64_t drop;
    int lowest, highest;
  };
  // Byte 1 is the single 6; bytes 2 to 17 the sixteen; 18 to 273 the 256.
  for (const Case c : {Case{5, 2, 17}, Case{100, 18, 273}}) {
    SCOPED_TRACE(c.drop);
    sim::Config config;
    config.loopback = true;
    config.drop_byte = c.drop;
    StartSimulator(config);
    ui_.log.clear();
    const std::optional<int> code = RunCableTest();
    FinishSimulator();
    ASSERT_TRUE(code.has_value());
    EXPECT_GE(*code, c.lowest);
    // With highest 17 the bound is 17. With 273 it is 254 + 1 = 255, because an exit status cannot
    // carry a larger number.
    EXPECT_LE(*code, std::min(c.highest, 254) + (c.highest > 254 ? 1 : 0));
    EXPECT_TRUE(ui_.log.back().starts_with("Error location ")) << ui_.log.back();
    EXPECT_FALSE(link_.IsOpen());
  }
}

TEST_F(LoopBackTest, NothingConnectedEndsAtLocationOne) {
  // A pty whose far end is open but never answers.
  const Pty pty;
  // No simulator is started, so the port is set by hand; pty must stay in scope to keep the far
  // end open.
  settings_.port = pty.SlavePath();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunCableTest(), 1);
  // Two receive time-outs of about a second each.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_EQ(ui_.log.back(), "Error location 1.  Error waiting for 6");
}

TEST_F(LoopBackTest, CancelAtThePromptChangesNothing) {
  // A separate engine on a fake port lets the test count opens and see that not even the port's
  // name was set.
  FakePort port;
  Engine quiet(ui_, port);
  quiet.Configure({.port = "/dev/ttyS0"});
  ui_.log = {"kept"};
  ui_.answers = {DialogResult::Cancel};
  quiet.CableTestButtonClick();
  EXPECT_EQ(ui_.log, std::vector<std::string>{"kept"});
  EXPECT_EQ(ui_.log_clears, 0);
  EXPECT_EQ(port.opens, 0);
  EXPECT_EQ(port.name, "");
}

TEST_F(LoopBackTest, NoPortChosenIsReported) {
  settings_.port = "";
  EXPECT_EQ(RunCableTest(), std::nullopt);
  ASSERT_EQ(ui_.boxes.size(), 2u);
  EXPECT_EQ(ui_.boxes[1].text, "Error.  No serial device specified.");
  EXPECT_EQ(ui_.log,
            std::vector<std::string>{"Problem opening serial port.  Make sure you have specified the correct port."});
}

TEST_F(LoopBackTest, PassesThroughSocatsLoopBack) {
  // A loop-back made by a tool nobody here wrote: socat joins a pty to a pipe.
  const std::string link_path = (dir_ / "loop").string();
  const std::string address = "PTY,link=" + link_path + ",raw,echo=0";
  const char* argv[] = {"socat", address.c_str(), "PIPE", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // At most 200 waits of 25 ms, 5 seconds, for socat to create the link.
  for (int i = 0; i < 200 && !std::filesystem::exists(link_path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(std::filesystem::exists(link_path)) << "socat did not start";

  settings_.port = link_path;
  EXPECT_EQ(RunCableTest(), std::nullopt);
  ExpectPassed();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace zandrel::testing

namespace zandrel::testing {
namespace {

TEST(OpenSerialPortAsAnOrdinaryUser, ReportsPermissionDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
  // A pty slave belongs to root with mode 0620: an ordinary user may not open it. The
  // reason shown must be that open's error, not one from a later clean-up call.
  const Pty pty;
  const std::string slave = pty.SlavePath();

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user id is no longer root, setgid would be refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    ScriptedFrontEnd ui;
    ComPortLink link;
    Engine engine(ui, link);
    engine.Configure({.port = slave});
    const bool opened = engine.OpenSerialPort();
    const bool reported =
        ui.boxes.size() == 1 && ui.boxes[0].text == "Unable to open Serial port.  Reason Permission denied";
    // The child reports through its status: 0 as expected, 1 for a wrong result, 3 when the ids
    // could not be changed. _exit skips the exit handlers and stdio buffers inherited from the
    // test process.
    _exit(!opened && reported ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // WEXITSTATUS has a meaning only for a child that exited, not for one killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zandrel::testing
