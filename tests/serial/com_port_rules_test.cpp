// What the component does without a device: terminator texts, status dispatch, event
// reporting order, the port list's naming and order, and the stop of the helper thread
// that waits for modem lines.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "serial/com_port.h"
#include "serial/comm_thread.h"
#include "serial/port_list.h"
#include "serial/posix_signal_woken_thread.h"
#include "tests/serial/status_recorder.h"

namespace zandrel {
namespace {

namespace fs = std::filesystem;

const char* const kIllegal = "Illegal terminator string.\rformat : #<asciicode>#<asciicode>#<...>\rexample: #13#10";
const char* const kEmpty = "Terminator string cannot be empty!";

struct TerminatorCase {
  std::string text;
  std::optional<std::string> error;  // the message, when the text is refused
  std::string readBack;              // GetTerminator afterwards
};

class TerminatorTextTest : public ::testing::TestWithParam<TerminatorCase> {};

TEST_P(TerminatorTextTest, SetsBytesOrRefuses) {
  const auto& c = GetParam();
  TComPort port;
  port.SetTerminator("#7");  // something other than the default, to see what a refusal leaves
  if (c.error) {
    try {
      port.SetTerminator(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const EComError& e) {
      EXPECT_EQ(e.what(), *c.error);
    }
  } else {
    EXPECT_NO_THROW(port.SetTerminator(c.text));
  }
  EXPECT_EQ(port.GetTerminator(), c.readBack);
}

INSTANTIATE_TEST_SUITE_P(Texts, TerminatorTextTest,
                         ::testing::Values(TerminatorCase{"#13#10", {}, "#13#10"}, TerminatorCase{"#0", {}, "#0"},
                                           TerminatorCase{"#$0D#$0A", {}, "#13#10"},
                                           TerminatorCase{"#0x1f#X20", {}, "#31#32"}, TerminatorCase{"#13#", {}, "#13"},
                                           TerminatorCase{"#300", {}, "#44"}, TerminatorCase{"#-1", {}, "#255"},
                                           TerminatorCase{"# 65", {}, "#65"}, TerminatorCase{"13#10", {}, "#3#10"},
                                           TerminatorCase{"#13##10", kIllegal, "#13#10"},
                                           TerminatorCase{"#13#A", kIllegal, "#13#10"},
                                           TerminatorCase{"#99999999999", kIllegal, "#13#10"},
                                           TerminatorCase{"", kEmpty, ""}, TerminatorCase{"#", kEmpty, ""}));

TEST(TerminatorText, DefaultIsCrLf) { EXPECT_EQ(TComPort().GetTerminator(), "#13#10"); }

TEST(NextToken, SplitsAtTheFirstSeparator) {
  struct Case {
    std::string s, token, rest;
  } cases[] = {{"13#10", "13", "10"}, {"#10", "", "10"}, {"13", "13", ""}, {"", "", ""}, {"a##b", "a", "#b"}};
  for (const auto& c : cases) {
    std::string s = c.s, token = "stale";
    NextToken(s, '#', token);
    EXPECT_EQ(token, c.token) << c.s;
    EXPECT_EQ(s, c.rest) << c.s;
  }
}

// What each status handler of the component saw, in call order.
std::vector<std::string> StatusCalls(std::uint32_t mask, std::uint32_t modem) {
  std::vector<std::string> calls;
  TComPort port;
  testing::RecordStatusEvents(port, calls);
  port.DoStatus(mask, modem);
  return calls;
}

TEST(DoStatus, CallsTheEventsOfTheSetBitsInOrder) {
  using V = std::vector<std::string>;
  struct Case {
    std::uint32_t mask, modem;
    V calls;
  } cases[] = {
      // Status is true when the line's bit was clear before the change.
      {EV_CTS, 0, {"CTS+"}},
      {EV_CTS, MS_CTS_ON, {"CTS-"}},
      {EV_DSR, MS_CTS_ON, {"DSR+"}},
      {EV_DSR, MS_DSR_ON, {"DSR-"}},
      {EV_RLSD, MS_RLSD_ON, {"RLSD-"}},
      {EV_RING, MS_RING_ON, {"RING-"}},
      {EV_RING, MS_RLSD_ON, {"RING+"}},
      {EV_ERR, 0, {"ERR"}},
      {EV_CTS | EV_DSR | EV_RLSD | EV_ERR | EV_RING, MS_DSR_ON | MS_RING_ON, {"CTS+", "DSR-", "RLSD+", "RING-", "ERR"}},
      {EV_RXCHAR, 0xFF, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusCalls(c.mask, c.modem), c.calls) << std::hex << c.mask << " " << c.modem;
}

TEST(DoStatus, UnassignedEventsAreSkipped) {
  TComPort port;
  bool dsr = false;
  port.OnDSRChanged = [&](bool) { dsr = true; };
  EXPECT_NO_THROW(port.DoStatus(0x01B9, 0xF0));
  EXPECT_TRUE(dsr);
}

TEST(ReportPortEvent, ReceiveFirstThenTheRemainingBits) {
  struct Case {
    std::uint32_t mask, waiting;
    std::vector<std::string> calls;
  } cases[] = {
      {EV_RXCHAR, 5, {"rx 5"}},
      {EV_RXCHAR, 0, {"rx 0"}},  // an event with nothing waiting still reports
      {EV_RXCHAR | EV_CTS, 3, {"rx 3", "status 8 48"}},
      {EV_DSR | EV_ERR, 9, {"status 144 48"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    ReportPortEvent(
        c.mask, 0x30, c.waiting, [&](std::uint32_t n) { calls.push_back("rx " + std::to_string(n)); },
        [&](std::uint32_t m, std::uint32_t s) {
          calls.push_back("status " + std::to_string(m) + " " + std::to_string(s));
        });
    EXPECT_EQ(calls, c.calls) << c.mask;
  }
  EXPECT_NO_THROW(ReportPortEvent(EV_RXCHAR | EV_CTS, 0, 1, nullptr, nullptr));
}

TEST(SystemErrorText, DropsTrailingFullStopsBlanksAndControls) {
  for (int error : {EACCES, EBUSY, EWOULDBLOCK, ENOENT, 12345}) {
    const std::string text = SystemErrorText(error);
    ASSERT_FALSE(text.empty());
    const unsigned char last = static_cast<unsigned char>(text.back());
    EXPECT_TRUE(last > ' ' && last != '.' && last != 0x7F) << text;
  }
}

TEST(NaturalOrder, NumbersCompareByValue) {
  std::vector<std::string> names = {"/dev/ttyUSB0", "/dev/ttyS10", "/dev/ttyS2",  "/dev/ttyACM1",
                                    "/dev/ttyS1",   "/dev/ttyS02", "/dev/ttyACM0"};
  std::sort(names.begin(), names.end(), NaturalLess);
  EXPECT_EQ(names, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyS1", "/dev/ttyS02", "/dev/ttyS2",
                                             "/dev/ttyS10", "/dev/ttyUSB0"}));
}

// A sysfs tty class of our own: only entries with a device link stand for serial hardware,
// and of those not the UART slots whose type is unknown.
TEST(SerialDevicePaths, KeepsEntriesWithADeviceInNaturalOrder) {
  const fs::path root = fs::temp_directory_path() / ("zandrel-tty-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path cls = root / "class" / "tty";
  const fs::path devices = root / "devices";
  fs::create_directories(cls);
  fs::create_directories(devices / "usb1");
  fs::create_directories(devices / "pnp0");
  fs::create_directories(devices / "serial-base");
  // type: serial core's UART kind, "0" for a slot with no UART behind it.
  auto entry = [&](const std::string& name, const char* device, const char* type = nullptr) {
    fs::create_directories(cls / name);
    if (device) fs::create_directory_symlink(devices / device, cls / name / "device");
    if (type) std::ofstream(cls / name / "type") << type << "\n";
  };
  entry("ttyS10", "pnp0");
  entry("ttyUSB0", "usb1");
  entry("ttyS2", "pnp0");
  entry("tty0", nullptr);
  entry("console", nullptr);
  entry("ptmx", nullptr);
  entry("ttyS0", "serial-base", "4");  // a 16550A
  entry("ttyS1", "serial-base", "0");  // empty slots, whatever the driver link says
  entry("ttyS3", "pnp0", "0");

  EXPECT_EQ(SerialDevicePaths(cls.string(), "/devx"),
            (std::vector<std::string>{"/devx/ttyS0", "/devx/ttyS2", "/devx/ttyS10", "/devx/ttyUSB0"}));
  EXPECT_TRUE(SerialDevicePaths((root / "missing").string(), "/dev").empty());
  fs::remove_all(root);
}

// The modem-line helper sits in a call that only a signal ends (here a read of a pipe
// nobody writes to). The program may have set the wake signal to be ignored, or given it
// a handler with SA_RESTART; the stop must end the helper all the same.
TEST(SignalWokenThread, StopEndsTheBlockingCallWhateverThePriorDisposition) {
  struct Prior {
    const char* name;
    void (*handler)(int);
    int flags;
  } priors[] = {{"ignored", SIG_IGN, 0}, {"restarting handler", [](int) {}, SA_RESTART}, {"default", SIG_DFL, 0}};
  for (const auto& prior : priors) {
    SCOPED_TRACE(prior.name);
    struct sigaction sa {
    }, old{};
    sa.sa_handler = prior.handler;
    sa.sa_flags = prior.flags;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(WakeSignal(), &sa, &old), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);

    TSignalWokenThread helper;
    auto calls = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(helper.Start([in = pipeFds[0], calls] {
      ++*calls;
      char byte;
      return read(in, &byte, 1) < 0 && errno == EINTR;
    }));
    // Stop only once the helper is in its call (or about to enter it).
    while (*calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(helper.Stop()) << "left in its call after the time limit";
    // What the step owned (for the modem lines, a duplicate of the port's descriptor
    // that would keep the port locked) is gone with the stop.
    EXPECT_EQ(calls.use_count(), 1);

    // A helper left behind ends here, as its read then sees the end of the pipe.
    close(pipeFds[1]);
    close(pipeFds[0]);
    sigaction(WakeSignal(), &old, nullptr);
  }
}

}  // namespace
}  // namespace zandrel
