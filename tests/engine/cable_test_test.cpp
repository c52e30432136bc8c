#include <algorithm>
#include <optional>

#include "base/exit_code.h"
#include "tests/engine/engine_fixture.h"

namespace zandrel::testing {
namespace {

// The cable test through a loop-back plug that loses every 0 byte: the upload's waits
// take a silence for a 0, but a byte that never came back is a failed test whatever its
// value. The test's bytes are random, so it runs until they hold a 0 (about two runs in
// three do); on the fake clock a run takes no time.
TEST_F(LinkTest, CableTestFailsAtALostZeroByte) {
  ByteString echoed_all;  // what the plug was given in the last run
  // Each byte comes back at the next wait, as on a line; in the place of a 0 the wait
  // hears nothing.
  port_.on_send = [&](const ByteString& data) {
    echoed_all += data;
    for (const char byte : data) {
      if (byte == '\0')
        script_.push_back(std::nullopt);
      else
        script_.push_back(static_cast<std::uint8_t>(byte));
    }
  };
  engine_.Configure({.port = "loop"});
  // Pauses spin out their last fraction of a millisecond on the clock.
  clock_.step = std::chrono::microseconds(1);
  int runs_with_a_zero = 0;
  for (int run = 0; run < 200 && runs_with_a_zero < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    echoed_all.clear();
    script_.clear();
    ui_.log.clear();
    ui_.boxes.clear();
    port_.open = false;
    std::optional<int> exit_code;
    try {
      engine_.CableTestButtonClick();
    } catch (const ProcessEnded& end) {
      exit_code = end.exit_code;
    }
    // A test that fails among the 16 never sends the 256.
    const std::size_t zero = echoed_all.find('\0');
    if (zero == ByteString::npos) {
      ASSERT_EQ(echoed_all.size(), static_cast<std::size_t>(kCableTestByteCount)) << "every byte was sent";
      EXPECT_EQ(exit_code, std::nullopt) << "no 0 among the bytes: nothing was lost";
      ASSERT_FALSE(ui_.boxes.empty());
      EXPECT_EQ(ui_.boxes.back().text, "The serial port and cable appear to be working.");
      continue;
    }
    ++runs_with_a_zero;
    // Locations count the bytes from 1: the single 6, then the 16, then the 256.
    const int location = static_cast<int>(zero) + 1;
    ASSERT_TRUE(exit_code.has_value()) << "byte " << location << " (a 0) was lost, yet the test passed";
    EXPECT_EQ(*exit_code, ExitCodeForLocation(location));
    EXPECT_EQ(ui_.log.back(), "Error location " + std::to_string(location) + ".  Error waiting for 0");
    EXPECT_TRUE(std::none_of(ui_.boxes.begin(), ui_.boxes.end(), [](const ShownBox& box) {
      return box.text == "The serial port and cable appear to be working.";
    }));
  }
  EXPECT_EQ(runs_with_a_zero, 3) << "the random bytes never held a 0";
}

}  // namespace
}  // namespace zandrel::testing
