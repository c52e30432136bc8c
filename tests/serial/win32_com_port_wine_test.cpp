// TComPort and its Windows worker over COM ports whose far end a host program drives:
// Wine maps each port to a pseudo-terminal, tests/wine/serial_peer.cpp plays the far end
// (an echo on one port, an endless flood of a counting pattern on the other).
// Run by tests/wine/serial_wine_test.sh, which names the ports in ZANDREL_TEST_COM_ECHO
// and ZANDREL_TEST_COM_FLOOD.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/handover.h"
#include "serial/com_port.h"
#include "serial/comm_thread.h"
#include "serial/port_list.h"
#include "serial/system_error_text.h"
#include "tests/support/byte_patterns.h"

namespace zandrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Pattern;

constexpr int kFloodCycle = 251;  // the flood's pattern: 0, 1, ..., 250, 0, ...

std::string PortFromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  return value ? value : "";
}

// Runs the main thread's hand-overs until done() holds or the time is up.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds within = 10s) {
  auto& queue = HandOverQueue::Main();
  const auto deadline = Clock::now() + within;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    queue.WaitUntil(std::min(deadline, Clock::now() + 20ms));
    queue.Drain();
  }
  return true;
}

void PumpFor(std::chrono::milliseconds span) {
  PumpUntil([] { return false; }, span);
}

// A port set up as the program sets it.
class WineComPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    echo_name_ = PortFromEnvironment("ZANDREL_TEST_COM_ECHO");
    flood_name_ = PortFromEnvironment("ZANDREL_TEST_COM_FLOOD");
    ASSERT_FALSE(echo_name_.empty() || flood_name_.empty())
        << "ZANDREL_TEST_COM_ECHO and ZANDREL_TEST_COM_FLOOD name no ports: run tests/wine/serial_wine_test.sh";
    SetUpPort(port_);
    port_.ReceiveCallBack = [this](const ByteString& data) {
      received_ += data;
      ++deliveries_;
    };
  }

  static void SetUpPort(TComPort& p) {
    p.Baud = 115200;
    p.DataBits = 8;
    p.Parity = ptNONE;
    p.StopBits = sbONE;
    p.ReceiveMode = rmRAW;
  }

  bool ReceiveAtLeast(std::size_t count, std::chrono::milliseconds within = 20s) {
    return PumpUntil([&] { return received_.size() >= count; }, within);
  }

  std::string echo_name_, flood_name_;
  TComPort port_;
  std::string received_;
  int deliveries_ = 0;
};

TEST_F(WineComPortTest, EveryByteValueAndALongPatternComeBackUnchanged) {
  port_.Port = echo_name_;
  port_.Open();
  ASSERT_TRUE(port_.PortOpen());

  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  port_.Send(bytes);
  ASSERT_TRUE(ReceiveAtLeast(bytes.size())) << "got " << received_.size();
  EXPECT_EQ(received_, bytes);

  // Many sends in a row, faster than the line: they queue behind the write in flight and
  // must go out whole and in order.
  received_.clear();
  const std::string pattern = Pattern(96 * 1024, 7);
  for (std::size_t at = 0; at < pattern.size(); at += 3000) port_.Send(pattern.substr(at, 3000));
  ASSERT_TRUE(ReceiveAtLeast(pattern.size(), 60s)) << "got " << received_.size();
  EXPECT_EQ(received_.size(), pattern.size());
  EXPECT_TRUE(received_ == pattern) << "first difference at "
                                    << std::mismatch(received_.begin(), received_.end(), pattern.begin()).first -
                                           received_.begin();
  port_.Close();
}

TEST_F(WineComPortTest, OneByteRoundTripLatency) {
  port_.Port = echo_name_;
  port_.Open();
  Clock::time_point arrival;
  port_.ReceiveCallBack = [&](const ByteString& data) {
    arrival = Clock::now();
    received_ += data;
  };
  constexpr int kBytes = 2000;
  std::vector<double> micros;
  for (int i = 0; i < kBytes; ++i) {
    const std::size_t want = received_.size() + 1;
    const auto sent = Clock::now();
    port_.Send(std::string(1, static_cast<char>(i)));
    ASSERT_TRUE(ReceiveAtLeast(want, 5s)) << "byte " << i << " did not come back";
    micros.push_back(std::chrono::duration<double, std::micro>(arrival - sent).count());
  }
  ASSERT_EQ(received_.size(), static_cast<std::size_t>(kBytes));
  for (int i = 0; i < kBytes; ++i) ASSERT_EQ(static_cast<unsigned char>(received_[i]), i & 0xFF) << i;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf(
      "Send -> echo -> ReceiveCallBack, %d bytes one at a time: min %.1f us, p50 %.1f us, p90 %.1f us, "
      "p99 %.1f us, max %.1f us\n",
      kBytes, at(0.0), at(0.5), at(0.9), at(0.99), at(1.0));
  port_.Close();
}

// A port of number 10 and above opens under the short name a user types ("COM12"), as
// under the name the port list gives ("\\.\COM12"); both are the one port, so the
// opening under one name keeps the other out.
TEST_F(WineComPortTest, APortAboveNineOpensUnderItsShortNameAsTheSamePort) {
  ASSERT_EQ(flood_name_.rfind("\\\\.\\COM", 0), 0u) << flood_name_;
  const std::string short_name = flood_name_.substr(4);  // "COM12"
  port_.Port = short_name;
  ASSERT_NO_THROW(port_.Open());
  ASSERT_TRUE(port_.PortOpen());
  // The flood peer sends as soon as the port is open.
  EXPECT_TRUE(ReceiveAtLeast(1, 10s)) << "nothing came on " << short_name;

  TComPort other;
  SetUpPort(other);
  other.Port = flood_name_;
  EXPECT_THROW(other.Open(), EComError);
  port_.Close();
}

TEST_F(WineComPortTest, OpenOfAPortHeldByAnotherOpeningFailsWithTheSystemsText) {
  port_.Port = echo_name_;
  port_.Open();
  TComPort second;
  SetUpPort(second);
  second.Port = echo_name_;
  bool opened = false;
  second.OnPortOpen = [&](TComPort*) { opened = true; };
  try {
    second.Open();
    ADD_FAILURE() << "a second opening got the port";
  } catch (const EComError& e) {
    // Windows refuses a held COM port with "access denied" (so does the worker's guard
    // where the system lets the open through).
    EXPECT_EQ(e.Info().code, ERROR_ACCESS_DENIED);
    EXPECT_EQ(std::string(e.what()), "TCOMPORT : cannot open " + echo_name_ + "\r" + SystemErrorText(e.Info().code));
    EXPECT_EQ(e.Info().text, SystemErrorText(e.Info().code));
    std::printf("held port: error %d, \"%s\"\n", e.Info().code, e.Info().text.c_str());
  }
  EXPECT_FALSE(second.PortOpen());
  EXPECT_FALSE(opened);

  // The held port still works, and once it is closed the other opening gets it.
  port_.Send("x");
  ASSERT_TRUE(ReceiveAtLeast(1));
  port_.Close();
  EXPECT_NO_THROW(second.Open());
  EXPECT_TRUE(second.PortOpen());
}

TEST_F(WineComPortTest, ThePortListNamesTheMappedPortsInOrderAndLeavesOutAHeldOne) {
  std::vector<std::string> list = {"earlier"};
  ListComPorts(list);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front(), "earlier");
  const std::vector<std::string> ports(list.begin() + 1, list.end());
  // Both of the harness's ports, by the names the open takes. (Wine may map further
  // ports of the host by itself; they may be there too.)
  EXPECT_NE(std::find(ports.begin(), ports.end(), echo_name_), ports.end());
  EXPECT_NE(std::find(ports.begin(), ports.end(), flood_name_), ports.end());
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end(), NaturalLess));

  port_.Port = flood_name_;
  port_.Open();
  std::vector<std::string> while_held;
  ListComPorts(while_held);
  std::vector<std::string> expected = ports;
  expected.erase(std::remove(expected.begin(), expected.end(), flood_name_), expected.end());
  EXPECT_EQ(while_held, expected);
  port_.Close();

  std::vector<std::string> after_close;
  ListComPorts(after_close);
  EXPECT_EQ(after_close, ports);
}

// Bytes of one opening follow the flood's counting pattern without a gap.
::testing::AssertionResult FollowsTheCycle(const std::string& bytes) {
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    const int was = static_cast<unsigned char>(bytes[i - 1]), now = static_cast<unsigned char>(bytes[i]);
    if (now != (was + 1) % kFloodCycle)
      return ::testing::AssertionFailure() << "byte " << i << " is " << now << " after " << was;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(WineComPortTest, CloseDuringAFloodEndsAtOnceDeliversNothingAfterAndReopens) {
  port_.Port = flood_name_;
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    received_.clear();
    deliveries_ = 0;
    const auto open_start = Clock::now();
    ASSERT_NO_THROW(port_.Open()) << "reopen at once";
    ASSERT_TRUE(ReceiveAtLeast(8 * 1024)) << "got " << received_.size();
    EXPECT_TRUE(FollowsTheCycle(received_));

    // Close with the worker busy: hand-overs pending, bytes arriving all the time.
    const auto close_start = Clock::now();
    port_.Close();
    const auto close_time = Clock::now() - close_start;
    EXPECT_LT(close_time, 1500ms);
    const int deliveries_at_close = deliveries_;
    PumpFor(300ms);
    EXPECT_EQ(deliveries_, deliveries_at_close) << "delivered after Close";
    if (round == 0)
      std::printf("flood: %zu bytes in %.0f ms, Close took %.1f ms\n", received_.size(),
                  std::chrono::duration<double, std::milli>(close_start - open_start).count(),
                  std::chrono::duration<double, std::milli>(close_time).count());
  }
}

TEST_F(WineComPortTest, CloseWithALongSendQueuedReturnsWithinTheDrainLimit) {
  port_.Port = echo_name_;
  port_.Open();
  port_.ReceiveCallBack = nullptr;
  // Half a megabyte takes the echo far longer than the 200 ms the stop gives the
  // queued bytes.
  const std::string lots = Pattern(512 * 1024, 3);
  port_.Send(lots);
  const auto start = Clock::now();
  port_.Close();
  EXPECT_LT(Clock::now() - start, 2500ms);
  // And the port is usable at once afterwards, with no stale echo of what was dropped
  // mistaken for new bytes beyond what the far end still had in hand.
  port_.ReceiveCallBack = [this](const ByteString& data) { received_ += data; };
  port_.Open();
  PumpFor(500ms);  // what the echo still sends back of the old opening
  received_.clear();
  port_.Send("ping");
  ASSERT_TRUE(PumpUntil([&] { return received_.find("ping") != std::string::npos; }, 20s)) << received_.size();
  port_.Close();
}

TEST_F(WineComPortTest, InjectedLineEventsReachTheStatusHandlersThroughTheHandOver) {
  port_.Port = echo_name_;
  std::vector<std::string> calls;
  port_.OnCTSChanged = [&](bool on) { calls.push_back(on ? "CTS+" : "CTS-"); };
  port_.OnRingChanged = [&](bool on) { calls.push_back(on ? "RING+" : "RING-"); };
  port_.OnError = [&](TComPort*) { calls.push_back("ERR"); };
  port_.Open();
  port_.Worker()->InjectEvent(EV_CTS | EV_ERR, MS_RING_ON);
  ASSERT_TRUE(PumpUntil([&] { return calls.size() >= 2; }));
  port_.Worker()->InjectEvent(EV_RING, MS_RING_ON);
  ASSERT_TRUE(PumpUntil([&] { return calls.size() >= 3; }));
  EXPECT_EQ(calls, (std::vector<std::string>{"CTS+", "ERR", "RING-"}));
  port_.Close();
  const std::size_t at_close = calls.size();
  PumpFor(100ms);
  EXPECT_EQ(calls.size(), at_close);
}

}  // namespace
}  // namespace zandrel
