#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/exit_code.h"
#include "base/handover.h"
#include "base/int_conversion.h"
#include "base/printable.h"
#include "base/wake_up.h"

namespace zandrel {
namespace {

struct ConversionCase {
  const char* text;
  bool ok;
  std::int32_t value;
};

TEST(ConvertToInt, FollowsTheRunTimeRules) {
  const ConversionCase cases[] = {
      {"3", true, 3},
      {"  12", true, 12},
      {"-1", true, -1},
      {"+7", true, 7},
      {"$0D", true, 13},
      {"0x0a", true, 10},
      {"X1f", true, 31},
      {"x10", true, 16},
      {"-$10", true, -16},
      {"$FFFFFFFF", true, -1},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      // Failures keep the value of the digits read before the offending character.
      {"", false, 0},
      {"-", false, 0},
      {"-d", false, 0},
      {"12abc", false, 12},
      {"3 ", false, 3},
      {"$", false, 0},
      {"2147483648", false, 214748364},
      {"-12x", false, -12},
      {"13#", false, 13},
  };
  for (const auto& c : cases) {
    const IntConversion r = ConvertToInt(c.text);
    EXPECT_EQ(r.ok, c.ok) << '"' << c.text << '"';
    EXPECT_EQ(r.value, c.value) << '"' << c.text << '"';
  }
}

TEST(ExitCodeForLocation, NeverWrapsToSuccess) {
  const std::pair<int, int> cases[] = {{1, 1},     {25, 25},   {254, 254},   {255, 255},
                                       {256, 255}, {512, 255}, {41026, 255}, {0, 255}};
  for (auto [location, code] : cases) EXPECT_EQ(ExitCodeForLocation(location), code) << location;
}

TEST(HandOverQueue, RunsWorkerCallsOnTheDrainingThreadInOrder) {
  HandOverQueue queue;
  std::vector<int> order;
  std::thread::id ran_on;
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i)
      queue.Synchronize([&, i] {
        order.push_back(i);
        ran_on = std::this_thread::get_id();
      });
  });
  while (order.size() < 3) {
    queue.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    queue.Drain();
  }
  worker.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(HandOverQueue, WaitingForAWorkerKeepsServingItsHandOvers) {
  // The worker hands over, then signals its end; the main thread waits for the end
  // signal only. Without draining during that wait the two would deadlock.
  HandOverQueue queue;
  WakeUp ended;
  std::atomic<bool> handed_over{false};
  std::thread worker([&] {
    queue.Synchronize([&] { handed_over = true; });
    ended.Signal();
  });
  queue.DrainUntil(ended);
  worker.join();
  EXPECT_TRUE(handed_over);
}

TEST(WakeUp, StaysSignalledUntilResetAndWakesAWaiterOnAnotherThread) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  WakeUp wake;
  EXPECT_FALSE(wake.IsSignalled());
  // A wait that times out lasts until its deadline, never a timer tick less.
  const auto deadline = steady_clock::now() + milliseconds(30);
  EXPECT_FALSE(wake.WaitUntil(deadline));
  EXPECT_GE(steady_clock::now(), deadline);

  std::thread signaller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    wake.Signal();
  });
  const auto start = steady_clock::now();
  EXPECT_TRUE(wake.WaitUntil(start + std::chrono::seconds(5)));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(4));
  signaller.join();
  // Signals do not pile up into more than "signalled", and a reset clears them all.
  wake.Signal();
  EXPECT_TRUE(wake.IsSignalled());
  wake.Reset();
  EXPECT_FALSE(wake.IsSignalled());

  WakeUp other;
  other.Signal();
  EXPECT_EQ(WaitForEither(wake, other), Signalled::Second);
  wake.Signal();
  EXPECT_EQ(WaitForEither(wake, other), Signalled::First);
}

TEST(HandOverQueue, WaitUntilReturnsFalseAtTheDeadlineWhenNothingIsQueued) {
  HandOverQueue queue;
  EXPECT_FALSE(queue.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  EXPECT_EQ(queue.Drain(), 0u);
}

TEST(Printable, EscapesControlCharactersAndKeepsEverythingElse) {
  struct Case {
    std::string text;
    bool keep_layout;
    std::string shown;
  };
  const Case cases[] = {
      {"/dev/ttyUSB0", true, "/dev/ttyUSB0"},
      // Clear the screen, set the window title, recolour, ring the bell.
      {"a\x1b[2J\x1b[H", true, "a\\e[2J\\e[H"},
      {"\x1b]0;owned\x07x", true, "\\e]0;owned\\ax"},
      {"x\x1b[31mred", true, "x\\e[31mred"},
      {std::string("nul\0byte", 8), true, "nul\\x00byte"},
      {"del\x7f bs\b", true, "del\\x7f bs\\b"},
      // The program's own layout stays; a lone carriage return would overwrite the line.
      {"one\r\ntwo\n\tthree", true, "one\r\ntwo\n\tthree"},
      {"over\rwrite", true, "over\\rwrite"},
      {"a\nb\tc", false, "a\\nb\\tc"},
      // UTF-8 letters print as they are; U+009B (CSI in UTF-8) does not.
      {"Bild-\xc3\xa4\xc3\xb6\xc3\xbc-\xe6\x97\xa5.hdf", true, "Bild-\xc3\xa4\xc3\xb6\xc3\xbc-\xe6\x97\xa5.hdf"},
      {"a\xc2\x9b"
       "2Jb",
       true,
       "a\\xc2\\x9b"
       "2Jb"},
      {"\xc2\xa0nbsp", true, "\xc2\xa0nbsp"},
      {"end\xc2", true, "end\xc2"},
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(c.text, c.keep_layout), c.shown) << c.shown;
}

}  // namespace
}  // namespace zandrel
