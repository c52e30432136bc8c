// What the component does without a device, on every platform: terminator texts, status
// dispatch, event reporting order, error texts and the port list's order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "serial/com_port.h"
#include "serial/comm_thread.h"
#include "serial/port_list.h"
#include "tests/serial/status_recorder.h"

namespace zandrel {
namespace {

// Compared as a whole with what(), so the \r line breaks are part of the expected message.
const char* const kIllegal = "Illegal terminator string.\rformat : #<asciicode>#<asciicode>#<...>\rexample: #13#10";
const char* const kEmpty = "Terminator string cannot be empty!";

// One text given to SetTerminator. An unset error means the text must be accepted; a set one must
// match the exception's message exactly.
struct TerminatorCase {
  std::string text;
  std::optional<std::string> error;  // the message, when the text is refused
  // Checked after a refusal too, since a refusal changes the terminator: an illegal text leaves
  // #13#10 and an empty one leaves nothing, so the #7 set beforehand survives in neither case.
  std::string read_back;             // GetTerminator afterwards
};

class TerminatorTextTest : public ::testing::TestWithParam<TerminatorCase> {};

TEST_P(TerminatorTextTest, SetsBytesOrRefuses) {
  const auto& c = GetParam();
  TComPort port;
  port.SetTerminator("#7");  // something other than the default, to see what a refusal leaves
  if (c.error) {
    try {
      port.SetTerminator(c.text);
      // Reached only when SetTerminator did not throw. It records the failure and goes on, so the
      // terminator is still compared below.
      ADD_FAILURE() << "accepted";
    } catch (const EComError& e) {
      EXPECT_EQ(e.what(), *c.error);
    }
  } else {
    EXPECT_NO_THROW(port.SetTerminator(c.text));
  }
  EXPECT_EQ(port.GetTerminator(), c.read_back);
}

// Codes are decimal, or hexadecimal after $, 0x or X, and only the low byte is kept: 300 - 256
// gives 44, and -1 gives 255. The first character is dropped whatever it is, so "13#10" reads as 3
// and 10. One trailing # is tolerated, but an empty code in the middle is refused.
INSTANTIATE_TEST_SUITE_P(Texts, TerminatorTextTest,
                         ::testing::Values(TerminatorCase{"#13#10", {}, "#13#10"}, TerminatorCase{"#0", {}, "#0"},
                                           TerminatorCase{"#$0D#$0A", {}, "#13#10"},
                                           TerminatorCase{"#0x1f#X20", {}, "#31#32"}, TerminatorCase{"#13#", {}, "#13"},
                                           TerminatorCase{"#300", {}, "#44"}, TerminatorCase{"#-1", {}, "#255"},
                                           TerminatorCase{"# 65", {}, "#65"}, TerminatorCase{"13#10", {}, "#3#10"},
                                           TerminatorCase{"#13##10", kIllegal, "#13#10"},
                                           TerminatorCase{"#13#A", kIllegal, "#13#10"},
                                           TerminatorCase{"#99999999999", kIllegal, "#13#10"},
                                           TerminatorCase{"", kEmpty, ""}, TerminatorCase{"#", kEmpty, ""}),
                         // Names by position: the cases hold strings, whose bytes are no name.
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(TerminatorText, DefaultIsCrLf) { EXPECT_EQ(TComPort().GetTerminator(), "#13#10"); }

TEST(NextToken, SplitsAtTheFirstSeparator) {
  struct Case {
    // The text before the call, then the token taken out and what is left in s, without the
    // separator. With no separator the whole text is the token and s ends up empty.
    std::string s, token, rest;
  } cases[] = {{"13#10", "13", "10"}, {"#10", "", "10"}, {"13", "13", ""}, {"", "", ""}, {"a##b", "a", "#b"}};
  for (const auto& c : cases) {
    // The stale value shows that token is overwritten even when the result is empty, as for "#10".
    std::string s = c.s, token = "stale";
    NextToken(s, '#', token);
    EXPECT_EQ(token, c.token) << c.s;
    EXPECT_EQ(s, c.rest) << c.s;
  }
}

// What each status handler of the component saw, in call order.
std::vector<std::string> StatusCalls(std::uint32_t mask, std::uint32_t modem) {
  // Declared before port so that it outlives the handlers that append to it.
  std::vector<std::string> calls;
  TComPort port;
  testing::RecordStatusEvents(port, calls);
  port.DoStatus(mask, modem);
  return calls;
}

// The order is fixed by the dispatch, not by the bit values: RING comes before ERR. EV_RXCHAR
// calls no status handler.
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
  // CTS is dispatched before DSR, so this flag also shows that an event without a handler does not
  // end the dispatch early.
  port.OnDSRChanged = [&](bool) { dsr = true; };
  EXPECT_NO_THROW(port.DoStatus(0x01B9, 0xF0));
  EXPECT_TRUE(dsr);
}

// EV_RXCHAR is taken out of the mask before the status handler sees it, and that handler is not
// called when no other bit remains. The receive handler depends on the bit alone: 9 bytes waiting
// without EV_RXCHAR are not reported. The modem word 0x30 shows up as decimal 48.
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
  // Both bits are set, so each of the two missing handlers would be called if it were not checked
  // first.
  EXPECT_NO_THROW(ReportPortEvent(EV_RXCHAR | EV_CTS, 0, 1, nullptr, nullptr));
}

TEST(SystemErrorText, DropsTrailingFullStopsBlanksAndControls) {
  for (int error : {EACCES, EBUSY, EWOULDBLOCK, ENOENT, 12345}) {
    const std::string text = SystemErrorText(error);
    // Must stop the test here, because back() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    // As a signed char, a byte above 0x7F, such as the end of a UTF-8 letter in a localized
    // message, would be negative and fail the comparison with the blank.
    const unsigned char last = static_cast<unsigned char>(text.back());
    EXPECT_TRUE(last > ' ' && last != '.' && last != 0x7F) << text;
  }
}

// Plain string order would put ttyS10 before ttyS2. ttyS02 and ttyS2 have equal values, so
// NaturalLess itself has to break the tie, here with the leading zero first: std::sort keeps no
// order between elements that compare equal.
TEST(NaturalOrder, NumbersCompareByValue) {
  std::vector<std::string> names = {"/dev/ttyUSB0", "/dev/ttyS10", "/dev/ttyS2",  "/dev/ttyACM1",
                                    "/dev/ttyS1",   "/dev/ttyS02", "/dev/ttyACM0"};
  std::sort(names.begin(), names.end(), NaturalLess);
  EXPECT_EQ(names, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyS1", "/dev/ttyS02", "/dev/ttyS2",
                                             "/dev/ttyS10", "/dev/ttyUSB0"}));
}

}  // namespace
}  // namespace zandrel
