#include <optional>
#include <thread>
#include <vector>

#include "engine/platform_time.h"
#include "engine/trace_port.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/temp_folder.h"
#include "trace/trace_file.h"
#include "trace/trace_writer.h"

namespace zandrel::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kSilence = std::nullopt;

// One wait: the byte wanted, the way of waiting, what arrives, and what must come back. When the
// wait is fatal, the last log line is also the text of the error box.
struct ExpectCase {
  const char* name;
  std::uint8_t value;
  int location;
  bool tolerant;
  int debug_level;
  std::vector<std::optional<std::uint8_t>> script;
  std::optional<std::uint8_t> handed_back;  // nullopt: the wait ends the process
  std::vector<std::string> log;
};

// A failed step ends the run, not the process from inside the wait: the exchange's stack
// is unwound (it no longer runs, the timer resolution is back, the port is closed) by the
// time the front end is asked to end the process.
TEST_F(LinkTest, AFailedStepUnwindsTheRunBeforeTheProcessEnds) {
  bool running_at_end = true;
  int timer_depth_at_end = -1;
  ui_.on_end = [&] {
    running_at_end = engine_.Running();
    timer_depth_at_end = TimerPeriodDepth();
  };
  const int depth = TimerPeriodDepth();
  engine_.Configure({.port = "COM3"});
  try {
    engine_.CableTestButtonClick();  // the plug sends nothing back
    ADD_FAILURE() << "the cable test returned";
  } catch (const ProcessEnded& end) {
    EXPECT_EQ(end.exit_code, 1);
    EXPECT_EQ(end.reason, EndReason::FatalError);
  }
  EXPECT_FALSE(running_at_end);
  EXPECT_EQ(timer_depth_at_end, depth);
  EXPECT_FALSE(port_.open);
  ASSERT_FALSE(ui_.boxes.empty());
  EXPECT_EQ(ui_.boxes.back().text, "Error location 1.  Error waiting for 6");
}

TEST_F(LinkTest, ExpectByteFollowsItsRules) {
  const ExpectCase cases[] = {
      {"a wait for 0 succeeds after one time-out", 0, 8, false, 0, {kSilence}, 0, {}},
      {"a 0 while 6 is expected is passed over", 6, 4, false, 0, {0, 6}, 6, {}},
      {"a 0 is passed over in tolerant mode too", 6, 35, true, 0, {0, 6}, 6, {}},
      {"tolerant hands back 2 with its warning",
       6,
       35,
       true,
       0,
       {2, 6},
       2,
       {"Warning.  Wanted 6 got 2 Halt number 35"}},
      {"tolerant silence hands back 0 after two time-outs", 6, 35, true, 0, {kSilence, kSilence, 6}, 0, {}},
      {"strict wrong-then-right succeeds and keeps the error line",
       66,
       27,
       false,
       0,
       {67, 66},
       66,
       {"Error.  Wanted 66 got 67 Halt number 27"}},
      {"a wrong byte uses no retry",
       6,
       5,
       false,
       0,
       {kSilence, 9, 9, 9, 6},
       6,
       {"Error.  Wanted 6 got 9 Halt number 5", "Error.  Wanted 6 got 9 Halt number 5",
        "Error.  Wanted 6 got 9 Halt number 5"}},
      {"strict silence ends in the fatal report",
       6,
       9,
       false,
       0,
       {kSilence, kSilence, 6},
       std::nullopt,
       {"", "Error location 9.  Error waiting for 6"}},
      {"diagnostic lines at level 1", 6, 4, false, 1, {0, 6}, 6, {"", "Waiting for 6 response...", "[0] ", "[6] "}},
      {"a location above 254 is reported in full",
       6,
       300,
       false,
       0,
       {kSilence, kSilence},
       std::nullopt,
       {"", "Error location 300.  Error waiting for 6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.log.clear();
    ui_.boxes.clear();
    port_.open = true;
    // An engine of its own: a case that ends at its location leaves StopRequested set.
    Engine engine(ui_, port_, clock_);
    engine.Configure({.debug_level = c.debug_level});
    script_.assign(c.script.begin(), c.script.end());

    std::uint8_t value = c.value;
    if (c.handed_back) {
      engine.ExpectByte(value, c.location, false, c.tolerant);
      EXPECT_EQ(value, *c.handed_back);
      EXPECT_TRUE(ui_.boxes.empty());
      EXPECT_TRUE(port_.open);
    } else {
      try {
        engine.ExpectByte(value, c.location, false, c.tolerant);
        ADD_FAILURE() << "the wait returned";
      } catch (const RunEnd& end) {
        EXPECT_EQ(end.exit_code, c.location <= 254 ? c.location : 255);
        EXPECT_EQ(end.reason, EndReason::FatalError);
      }
      ASSERT_EQ(ui_.boxes.size(), 1u);
      EXPECT_EQ(ui_.boxes[0].kind, ShownBox::Error);
      EXPECT_EQ(ui_.boxes[0].text, c.log.back());
      EXPECT_FALSE(port_.open);
      EXPECT_TRUE(engine.StopRequested());
    }
    EXPECT_EQ(ui_.log, c.log);
  }
}

TEST_F(LinkTest, ConnectionWaitKeepsItsBudgetThroughUnexpectedBytes) {
  script_ = {0x41, 0x41, kSilence};
  for (int i = 0; i < 29; ++i) script_.push_back(kSilence);
  try {
    engine_.Expect(2, 1, true);
    ADD_FAILURE() << "the wait returned";
  } catch (const RunEnd& end) {
    EXPECT_EQ(end.exit_code, 1);
  }
  std::vector<std::string> expected = {"30 ", "30 "};
  for (int left = 29; left >= 0; --left) expected.push_back(std::to_string(left) + " ");
  expected.push_back("");
  expected.push_back("Error location 1.  Error waiting for 2");
  EXPECT_EQ(ui_.log, expected);
}

TEST_F(LinkTest, ConnectionWaitEndsWithAnEmptyLineWhenTheByteComes) {
  script_ = {kSilence, 2};
  engine_.Expect(2, 1, true);
  EXPECT_EQ(ui_.log, (std::vector<std::string>{"29 ", "29 ", ""}));
}

TEST_F(LinkTest, StopRequestDuringAWaitClosesThePortAndEndsWithItsLocation) {
  on_wait_extra_ = [this] { engine_.CancelRequested(); };
  try {
    engine_.Expect(6, 1, true);
    ADD_FAILURE() << "the wait returned";
  } catch (const RunEnd& end) {
    EXPECT_EQ(end.exit_code, 1);
  }
  EXPECT_EQ(port_.closes, 1);
  EXPECT_FALSE(port_.open);
}

TEST_F(LinkTest, StopRequestDuringAWaitThatGetsItsByteClosesThePortAndReturns) {
  on_wait_extra_ = [this] { engine_.CancelRequested(); };
  script_ = {6};
  engine_.Expect(6, 3, false);
  EXPECT_EQ(port_.closes, 1);
  EXPECT_FALSE(port_.open);
}

TEST_F(LinkTest, ReceiveByteTakesTheOldestAndTimesOutAfterAboutOneSecond) {
  engine_.ComPortReceiveCallBack(ByteString("\x05\x00", 2));
  engine_.ComPortReceiveCallBack("");
  engine_.ComPortReceiveCallBack("\x07");
  std::uint8_t value = 99;
  const int pumps_before = ui_.pumps;
  for (std::uint8_t want : {5, 0, 7}) {
    ASSERT_TRUE(engine_.ReceiveByte(value));
    EXPECT_EQ(value, want);
  }
  EXPECT_EQ(ui_.pumps, pumps_before) << "a waiting byte is taken without pumping";

  const auto start = clock_.now;
  EXPECT_FALSE(engine_.ReceiveByte(value));
  EXPECT_EQ(value, 0);
  EXPECT_EQ(clock_.now - start, 501 * 2ms);
}

TEST_F(LinkTest, PauseWaitsItsTicksWhilePumping) {
  clock_.step = 1us;
  engine_.Pause(0);
  engine_.Pause(-5);
  EXPECT_EQ(ui_.pumps, 0);

  for (int ticks : {1, 150, 100000}) {
    const auto start = clock_.now;
    const int pumps = ui_.pumps;
    engine_.Pause(ticks);
    EXPECT_GE(clock_.now - start, ticks * 10us);
    EXPECT_LT(clock_.now - start, ticks * 10us + 20us);
    EXPECT_GT(ui_.pumps, pumps);
  }
}

// Stores the time of each Send, so at[i] belongs to sent[i] and the gap between two entries is the
// pause between two pieces.
class TimedPort : public FakePort {
 public:
  explicit TimedPort(FakeClock& clock) : clock_(clock) {}
  void Send(const ByteString& data) override {
    FakePort::Send(data);
    at.push_back(clock_.now);
  }
  std::vector<Clock::TimePoint> at;

 private:
  FakeClock& clock_;
};

class SendBufferTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    clock_.step = 1us;
    port_.open = true;
    ui_.on_wait = [this](Clock::TimePoint deadline) {
      if (clock_.now < deadline) clock_.now = deadline;
    };
  }
  ScriptedFrontEnd ui_;
  FakeClock clock_;
  TimedPort port_{clock_};
  Engine engine_{ui_, port_, clock_};
};

TEST_F(SendBufferTest, CutsPiecesAndPausesByTheChosenSpeed) {
  struct Case {
    TransferSpeed speed;
    int count;
    std::vector<std::size_t> pieces;
    bool paused;
  };
  auto repeat = [](std::size_t n, std::size_t size, std::vector<std::size_t> tail = {}) {
    std::vector<std::size_t> v(n, size);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  const Case cases[] = {
      {TransferSpeed::Normal, 128, {128}, false},
      {TransferSpeed::Slow, 128, repeat(18, 7, {2}), true},
      {TransferSpeed::Slow, 18, {7, 7, 4}, true},
      {TransferSpeed::VerySlow, 128, repeat(128, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.speed) * 1000 + c.count);
    port_.sent.clear();
    port_.at.clear();
    ui_.speed = c.speed;
    ByteString data;
    for (int i = 0; i < c.count; ++i) data.push_back(static_cast<char>(i * 13));
    engine_.SendBuffer(data, c.count);
    const auto done = clock_.now;

    std::vector<std::size_t> sizes;
    for (const auto& piece : port_.sent) sizes.push_back(piece.size());
    EXPECT_EQ(sizes, c.pieces);
    EXPECT_EQ(port_.Joined(), data);
    // Every piece, the last included, is followed by its pause at Slow; none otherwise.
    for (std::size_t i = 0; i < port_.at.size(); ++i) {
      const auto next = i + 1 < port_.at.size() ? port_.at[i + 1] : done;
      if (c.paused) {
        EXPECT_GE(next - port_.at[i], 1500us) << "piece " << i;
      } else {
        EXPECT_LT(next - port_.at[i], 1500us) << "piece " << i;
      }
    }
  }
}

TEST_F(SendBufferTest, DebugCopyGainsExactlyCountBytesAtEverySpeed) {
  WriteFile("fw.hdf", MakeImage(300));
  engine_.Configure({.image = "fw.hdf", .debug_level = 3});
  engine_.OpenHdfFile();
  ASSERT_TRUE(engine_.DebugCopyOpen());

  ByteString expected("\x00\x12", 2);
  for (TransferSpeed speed : {TransferSpeed::Normal, TransferSpeed::Slow, TransferSpeed::VerySlow}) {
    ui_.speed = speed;
    const ByteString data(40, static_cast<char>('a' + static_cast<int>(speed)));
    engine_.SendBuffer(data, 40);
    engine_.SendByte(0x06);
    expected += data;
  }
  engine_.CloseDebugCopy();
  EXPECT_EQ(ReadFile("debug9200.kvl"), expected);

  // With no debug copy open nothing is written and nothing fails.
  engine_.SendBuffer("xyz", 3);
  EXPECT_EQ(ReadFile("debug9200.kvl"), expected);
}

TEST_F(SendBufferTest, WrongCountIsFatalAtLocationOneAndSendsNothing) {
  try {
    engine_.SendBuffer("abc", 2);
    ADD_FAILURE() << "SendBuffer returned";
  } catch (const RunEnd& end) {
    EXPECT_EQ(end.exit_code, 1);
  }
  EXPECT_TRUE(port_.sent.empty());
  EXPECT_EQ(ui_.log, (std::vector<std::string>{"Error in Write Buffer: request 2 buffer length 3",
                                               "Error location 1.  Error in Write Buffer: request 2 buffer length 3"}));
  EXPECT_FALSE(port_.open);
  EXPECT_EQ(TimerPeriodDepth(), 0);
}

TEST(OpenSerialPort, ReportsWhyItFails) {
  ScriptedFrontEnd ui;
  FakePort port;
  Engine engine(ui, port);

  EXPECT_FALSE(engine.OpenSerialPort());
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].kind, ShownBox::Plain);
  EXPECT_EQ(ui.boxes[0].text, "Error.  No serial device specified.");
  EXPECT_EQ(port.name, "") << "the port is not touched";

  engine.Configure({.port = "/dev/ttyS3"});
  port.fail_open = "Permission denied";
  EXPECT_FALSE(engine.OpenSerialPort());
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_EQ(ui.boxes[1].kind, ShownBox::Error);
  EXPECT_EQ(ui.boxes[1].text, "Unable to open Serial port.  Reason Permission denied");

  port.fail_open.reset();
  EXPECT_TRUE(engine.OpenSerialPort());
  EXPECT_TRUE(engine.OpenSerialPort()) << "already open";
  EXPECT_EQ(port.opens, 1);
  EXPECT_EQ(port.name, "/dev/ttyS3");
}

// A driver that keeps an operation it was told to end leaves the port held: the close
// says so in the log, once, and a clean close says nothing; with a trace of the run
// (zandrel-cli --trace) alike.
TEST(CloseSerialPort, WarnsWhenTheDriverDidNotReleaseThePort) {
  struct KeptPort : FakePort {
    std::optional<PortError> CloseTrouble() const override { return trouble; }
    std::optional<PortError> trouble;
  };
  const std::optional<PortError> kCases[] = {
      std::nullopt, PortError{995, "the driver did not release COM7 (a cancelled read did not end within 2 s)"}};
  const TempFolder folder("zandrel-kept-");
  for (const bool traced : {false, true})
    for (const auto& trouble : kCases) {
      SCOPED_TRACE(traced ? "traced" : "plain");
      ScriptedFrontEnd ui;
      KeptPort kept;
      kept.trouble = trouble;
      trace::TraceWriter writer((folder.Path() / "run.trace").string(), trace::Trace{});
      TracePort tracing(kept, writer);
      LinkPort& port = traced ? static_cast<LinkPort&>(tracing) : kept;
      Engine engine(ui, port);
      engine.Configure({.port = "COM7"});
      ASSERT_TRUE(engine.OpenSerialPort());
      engine.CloseSerialPort();
      engine.CloseSerialPort();  // closed already: nothing new
      if (trouble) {
        EXPECT_EQ(ui.log,
                  std::vector<std::string>{"Warning: the driver did not release COM7 (a cancelled read did not "
                                           "end within 2 s); unplug the adapter and plug it in again before the "
                                           "next run."});
      } else {
        EXPECT_EQ(ui.log, std::vector<std::string>{});
      }
    }
}

// What the port says of the line it took (a rate a little off, as a CDC adapter reports
// it) goes into the log once the port is open, with a trace of the run alike; a port that
// says nothing adds no line.
TEST(OpenSerialPort, LogsWhatThePortSaidOfTheLine) {
  struct NotingPort : FakePort {
    std::string LineNote() const override { return note; }
    std::string note;
  };
  const TempFolder folder("zandrel-note-");
  for (const bool traced : {false, true}) {
    for (const std::string note : {"", "COM3 runs at 115942 baud for 115200 (0.6 % off, as the adapter reports it)"}) {
      SCOPED_TRACE((traced ? "traced: " : "plain: ") + note);
      ScriptedFrontEnd ui;
      NotingPort noting;
      noting.note = note;
      trace::TraceWriter writer((folder.Path() / "run.trace").string(), trace::Trace{});
      TracePort tracing(noting, writer);
      LinkPort& port = traced ? static_cast<LinkPort&>(tracing) : noting;
      Engine engine(ui, port);
      engine.Configure({.port = "COM3"});
      ASSERT_TRUE(engine.OpenSerialPort());
      EXPECT_EQ(ui.log, note.empty() ? std::vector<std::string>{} : std::vector<std::string>{note});
      engine.CloseSerialPort();
    }
  }
}

// A traced run reads the port as an untraced one does: the engine waits on the port's
// own readiness and takes what waits itself, and the trace still has every byte so read.
// Here the port hands nothing over: a byte reaches the engine only by its own read.
TEST(TracePort, WaitsOnThePortAndTracesTheBytesTheEngineReadItself) {
  struct SelfReadPort : FakePort {
    std::optional<NativeWaitable> InputReadiness() const override {
      return open ? std::optional<NativeWaitable>(arrived.Native()) : std::nullopt;
    }
    void ReceiveWaiting() override {
      if (!arrived.IsSignalled()) return;
      arrived.Reset();
      if (receive) receive(ByteString("\x42\x43", 2));
    }
    WakeUp arrived;
  };
  const TempFolder folder("zandrel-self-read-");
  const std::string path = (folder.Path() / "run.trace").string();
  ScriptedFrontEnd ui;
  SelfReadPort port;
  {
    trace::Trace head;
    head.run = "upload";
    trace::TraceWriter writer(path, head);
    TracePort tracing(port, writer);
    Engine engine(ui, tracing);
    engine.Configure({.port = "/dev/ttyUSB0"});
    ASSERT_TRUE(engine.OpenSerialPort());
    // Comes while the engine waits: only a wait on the port's readiness sees it.
    std::thread far_end([&] {
      std::this_thread::sleep_for(20ms);
      port.arrived.Signal();
    });
    std::uint8_t value = 0;
    const bool came = engine.ReceiveByte(value);
    far_end.join();
    EXPECT_TRUE(came);
    EXPECT_EQ(value, 0x42);
    ASSERT_TRUE(engine.ReceiveByte(value));
    EXPECT_EQ(value, 0x43);
    engine.CloseSerialPort();
    ASSERT_TRUE(writer.Close());
  }
  const trace::Trace traced = trace::ReadTrace(path);
  const trace::Record* received = traced.Find(trace::Kind::Received);
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->bytes, ByteString("\x42\x43", 2));
}

}  // namespace
}  // namespace zandrel::testing
