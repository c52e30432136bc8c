// The simulated recorder against a small host written here from raw pty bytes: the
// sim must keep to the line protocol byte for byte, or the end-to-end tests that
// rely on it prove nothing.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/simulator.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_folder.h"

namespace zandrel::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kStx = 2, kEtx = 3, kAck = 6;

// A host that opens the slave device and speaks the protocol one raw byte at a time.
class Host {
 public:
  explicit Host(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
  }
  ~Host() { Close(); }
  Host(const Host&) = delete;  // one owner closes the descriptor
  Host& operator=(const Host&) = delete;
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // The lock that a host takes to keep the port to itself; false when another has it.
  bool Lock() { return flock(fd_, LOCK_EX | LOCK_NB) == 0; }

  // The next byte, or -1 after `wait` (by default `patience`) of silence.
  int Get(std::chrono::milliseconds wait = 0ms) {
    if (wait == 0ms) wait = patience;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return -1;
    std::uint8_t b;
    return read(fd_, &b, 1) == 1 ? b : -1;
  }
  std::chrono::milliseconds patience = 5000ms;

  void Put(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0)
        done += static_cast<std::size_t>(n);
      else {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 100);
      }
    }
  }
  void Put(std::uint8_t b) { Put(std::vector<std::uint8_t>{b}); }

  // Receives a recorder byte and acknowledges it.
  int TakeAndAck() {
    int b = Get();
    if (b >= 0) Put(kAck);
    return b;
  }
  // Sends host bytes and returns the recorder's answer to them.
  int SendAndAnswer(const std::vector<std::uint8_t>& bytes) {
    Put(bytes);
    return Get();
  }

 private:
  int fd_ = -1;
};

struct Seen {
  std::vector<std::uint8_t> frame;  // a recorder frame as it came over the line
  std::uint32_t length = 0, position = 0;
};

// What the host saw of one upload.
struct HostLog {
  bool announced = false, completed = false;
  std::vector<Seen> requests;
  std::vector<std::uint8_t> chunk_answers;  // the answer to each chunk sent
  std::string failure;                      // empty when the host got through
};

// Reads one recorder frame, acknowledging each byte.
std::vector<std::uint8_t> TakeFrame(Host& host) {
  std::vector<std::uint8_t> frame;
  for (;;) {
    int b = host.TakeAndAck();
    if (b < 0) break;
    frame.push_back(static_cast<std::uint8_t>(b));
    if (frame.size() == 3 && frame[1] != 0x42) break;
    if (frame.size() == 8) break;
  }
  return frame;
}

// A host that does what the protocol asks: answer, then serve every request from
// `image` until the completion frame. `refuse_twice_quits` behaves like the real
// host on a second 2 (it gives up and closes the port).
HostLog Upload(Host& host, const Bytes& image) {
  HostLog log;
  auto fail = [&](const std::string& why) {
    log.failure = why;
    return log;
  };
  if (TakeFrame(host) != std::vector<std::uint8_t>{kStx, 0x40, kEtx}) return fail("no announcement");
  log.announced = true;
  for (std::uint8_t b : {kStx, std::uint8_t{0x41}, kEtx}) {
    if (host.SendAndAnswer({b}) != kAck) return fail("answer frame not acknowledged");
  }
  for (;;) {
    std::vector<std::uint8_t> frame = TakeFrame(host);
    if (frame == std::vector<std::uint8_t>{kStx, 0x43, kEtx}) {
      log.completed = true;
      return log;
    }
    if (frame.size() != 8 || frame[0] != kStx || frame[1] != 0x42 || frame[7] != kEtx) return fail("bad request frame");
    Seen seen{frame, std::uint32_t(frame[2] << 8 | frame[3]), std::uint32_t(frame[4] << 16 | frame[5] << 8 | frame[6])};
    log.requests.push_back(seen);
    if (host.SendAndAnswer({kStx}) != kAck) return fail("data STX not acknowledged");
    if (seen.position + seen.length > image.size()) return fail("request beyond the image");
    const auto* data = image.data() + seen.position;
    if (seen.length <= 18) {
      if (host.SendAndAnswer({data, data + seen.length}) != kAck) return fail("piece not acknowledged");
    } else {
      for (std::uint32_t offset = 0; offset < seen.length; offset += 128) {
        const std::uint32_t size = std::min<std::uint32_t>(128, seen.length - offset);
        std::vector<std::uint8_t> chunk(data + offset, data + offset + size);
        int answer = host.SendAndAnswer(chunk);
        log.chunk_answers.push_back(static_cast<std::uint8_t>(answer < 0 ? 0 : answer));
        if (answer == 2) {
          answer = host.SendAndAnswer(chunk);
          log.chunk_answers.push_back(static_cast<std::uint8_t>(answer < 0 ? 0 : answer));
        }
        if (answer != kAck) return fail("chunk answered with " + std::to_string(answer));
      }
    }
    if (host.SendAndAnswer({kEtx}) != kAck) return fail("data ETX not acknowledged");
  }
}

Config RecorderConfig(std::uint32_t content_size) {
  Config config;
  config.content_size = content_size;
  config.seed = 7;
  config.announce_delay = 20ms;
  config.reply_timeout = 3000ms;
  config.leave_timeout = 5000ms;
  config.open_timeout = 10000ms;
  config.final_close_wait = 2000ms;
  return config;
}

void PrintReaction(const char* what, const SessionReport& s) {
  std::printf("[ timing   ] %s: %.3f s, host reaction p50 %.1f us, p99 %.1f us (%zu samples)\n", what, s.seconds,
              s.reaction.p50_us, s.reaction.p99_us, s.reaction.samples);
}

// Joins the simulator, stopping it first when it has not ended within `limit`: a run
// that would go on for ever shows up as a stopped one, not as a hung test.
Report JoinWithin(Simulator& sim, std::chrono::milliseconds limit) {
  auto report = std::async(std::launch::async, [&sim] { return sim.Join(); });
  if (report.wait_for(limit) != std::future_status::ready) sim.Stop();
  return report.get();
}

// --- clean uploads ---------------------------------------------------------------

class CleanUpload : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(CleanUpload, AsksForEveryPieceWithTheRightFieldsAndKeepsTheImage) {
  const std::uint32_t content = GetParam();
  Simulator sim(RecorderConfig(content));
  sim.RunInBackground();
  HostLog log;
  {
    Host host(sim.SlavePath());
    log = Upload(host, sim.ExpectedImage());
  }
  const Report report = sim.Join();
  ASSERT_EQ(log.failure, "");
  EXPECT_TRUE(log.completed);

  // The requests as they came over the line: 2 at 0, 18 at 2, then 4096-byte blocks
  // at 20 + 4096 (v - 1), the last one as long as what is left.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {{2, 0}, {18, 2}};
  for (std::uint32_t at = 0; at < content; at += 4096) want.push_back({std::min(4096u, content - at), 20 + at});
  std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
  for (const auto& r : log.requests) got.push_back({r.length, r.position});
  EXPECT_EQ(got, want);
  if (content > 16 * 4096) {
    // Block 17: the position's middle byte has wrapped into the high byte.
    EXPECT_EQ(log.requests[2 + 16].frame, (std::vector<std::uint8_t>{kStx, 0x42, 0x10, 0x00, 0x01, 0x00, 0x14, kEtx}));
  }

  ASSERT_EQ(report.sessions.size(), 1u);
  const SessionReport& s = report.sessions[0];
  EXPECT_EQ(report.outcome, Outcome::Ok);
  EXPECT_TRUE(s.completed);
  EXPECT_TRUE(s.image_match);
  EXPECT_EQ(s.received, sim.ExpectedImage());
  EXPECT_EQ(s.chunks, (content + 127) / 128);
  EXPECT_EQ(s.blocks, (content + 4095) / 4096);
  EXPECT_EQ(s.requests.size(), want.size());
  EXPECT_EQ(s.host_early_bytes, 0u);
  // Host to recorder: answer frame, two data frames (2 and 18 bytes), one data frame
  // per block around the content, and an ACK for each recorder byte.
  const std::uint64_t recorder_bytes = 3 + 8 * want.size() + 3;
  EXPECT_EQ(s.bytes_from_host, 3 + 2 * want.size() + content + 20 + recorder_bytes);
  EXPECT_GT(s.reaction.samples, 0u);
  PrintReaction(("content " + std::to_string(content)).c_str(), s);
}

INSTANTIATE_TEST_SUITE_P(ContentSizes, CleanUpload, ::testing::Values(0u, 300u, 4097u, 70000u));

TEST(Recorder, WaitsForEachAckBeforeItsNextByte) {
  Simulator sim(RecorderConfig(0));
  sim.RunInBackground();
  {
    Host host(sim.SlavePath());
    // Hold back every ACK of the announcement: nothing more may come meanwhile.
    for (std::uint8_t want : {kStx, std::uint8_t{0x40}, kEtx}) {
      EXPECT_EQ(host.Get(), want);
      EXPECT_EQ(host.Get(150ms), -1) << "sent on without our ACK";
      host.Put(kAck);
    }
    // Our frame bytes are acknowledged one by one, and the recorder's request only
    // starts once the ETX was acknowledged.
    EXPECT_EQ(host.SendAndAnswer({kStx}), kAck);
    EXPECT_EQ(host.SendAndAnswer({0x41}), kAck);
    EXPECT_EQ(host.SendAndAnswer({kEtx}), kAck);
    EXPECT_EQ(host.Get(), kStx);
  }
  const Report report = sim.Join();
  EXPECT_EQ(report.outcome, Outcome::HostGone);
}

TEST(Recorder, CountsHostBytesThatDidNotWaitForTheirAck) {
  Simulator sim(RecorderConfig(0));
  sim.RunInBackground();
  {
    Host host(sim.SlavePath());
    ASSERT_EQ(TakeFrame(host), (std::vector<std::uint8_t>{kStx, 0x40, kEtx}));
    host.Put({kStx, 0x41, kEtx});  // the whole answer at once: 0x41 and ETX are early
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host.Get(), kAck);
    EXPECT_EQ(host.Get(), kStx);
  }
  const Report report = sim.Join();
  EXPECT_EQ(report.sessions.at(0).host_early_bytes, 2u);
}

TEST(Recorder, ReportsAnImageThatDiffers) {
  Simulator sim(RecorderConfig(300));
  Bytes sent = sim.ExpectedImage();
  sent[20 + 200] ^= 0x01;
  sim.RunInBackground();
  {
    Host host(sim.SlavePath());
    ASSERT_EQ(Upload(host, sent).failure, "");
  }
  const Report report = sim.Join();
  EXPECT_EQ(report.outcome, Outcome::Mismatch);
  EXPECT_FALSE(report.sessions.at(0).image_match);
  EXPECT_EQ(report.sessions.at(0).first_difference, 220);
}

// --- faults ----------------------------------------------------------------------

TEST(RecorderFaults, ChunkRefusedOnceIsTakenOnTheResend) {
  Config config = RecorderConfig(300);
  config.refusals = {{1, 1}};
  Simulator sim(config);
  sim.RunInBackground();
  HostLog log;
  {
    Host host(sim.SlavePath());
    log = Upload(host, sim.ExpectedImage());
  }
  const Report report = sim.Join();
  ASSERT_EQ(log.failure, "");
  EXPECT_EQ(log.chunk_answers, (std::vector<std::uint8_t>{kAck, 2, kAck, kAck}));
  const SessionReport& s = report.sessions.at(0);
  EXPECT_EQ(report.outcome, Outcome::Ok);
  EXPECT_EQ(s.resends, 1u);
  EXPECT_TRUE(s.resends_identical);
  EXPECT_EQ(s.chunk_attempts, 4u);
  EXPECT_EQ(s.chunks, 3u);
}

TEST(RecorderFaults, ChunkRefusedTwiceLeavesTheHostToGiveUp) {
  Config config = RecorderConfig(300);
  config.refusals = {{2, 2}};
  Simulator sim(config);
  sim.RunInBackground();
  HostLog log;
  {
    Host host(sim.SlavePath());
    log = Upload(host, sim.ExpectedImage());
  }  // gives up and closes, as the real host does
  const Report report = sim.Join();
  EXPECT_EQ(log.chunk_answers, (std::vector<std::uint8_t>{kAck, kAck, 2, 2}));
  EXPECT_EQ(report.outcome, Outcome::HostGone);
  EXPECT_EQ(report.sessions.at(0).faults_fired, (std::vector<std::string>{"refuse chunk2", "refuse chunk2"}));
  EXPECT_FALSE(report.sessions.at(0).completed);
}

// Silence at a step: the host hears nothing where that byte was due.
struct SilenceCase {
  const char* step;
  std::uint32_t content;
  int bytes_heard;  // recorder bytes the host gets before the silence
};

class Silence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(Silence, NothingMoreComesFromThatStepOn) {
  const SilenceCase c = GetParam();
  Config config = RecorderConfig(c.content);
  config.silent_at = c.step;
  Simulator sim(config);
  sim.RunInBackground();
  {
    // A correct host, which gives up after a second of silence.
    Host host(sim.SlavePath());
    host.patience = 1000ms;
    EXPECT_NE(Upload(host, sim.ExpectedImage()).failure, "");
  }
  const Report report = sim.Join();
  const SessionReport& s = report.sessions.at(0);
  EXPECT_EQ(report.outcome, Outcome::HostGone);
  EXPECT_EQ(s.last_step, c.step);
  EXPECT_EQ(s.faults_fired, std::vector<std::string>{std::string("silent_at ") + c.step});
  EXPECT_EQ(static_cast<int>(s.bytes_to_host), c.bytes_heard);
}

INSTANTIATE_TEST_SUITE_P(Steps, Silence,
                         ::testing::Values(SilenceCase{"announce.stx", 0, 0},
                                           SilenceCase{"lead.req.len_lo", 0, 3 + 3 + 3},
                                           // 300 bytes: announce 3, answer ACKs 3, two requests 16 with 3 ACKs
                                           // each, block request 8, data STX ACK 1, chunk0 ACK 1.
                                           SilenceCase{"chunk1", 300, 3 + 3 + 16 + 6 + 8 + 1 + 1}),
                         [](const auto& info) {
                           std::string step = info.param.step;
                           std::replace(step.begin(), step.end(), '.', '_');
                           return step;
                         });

TEST(RecorderFaults, WrongAndExtraBytesGoOutAtTheirSteps) {
  Config config = RecorderConfig(300);
  config.byte_faults = {{"block1.req.len_hi", 7, false}, {"chunk0", 0, true}};
  Simulator sim(config);
  sim.RunInBackground();
  std::vector<std::uint8_t> block_request;
  std::vector<int> chunk0_answer;
  {
    Host host(sim.SlavePath());
    const Bytes& image = sim.ExpectedImage();
    ASSERT_EQ(TakeFrame(host), (std::vector<std::uint8_t>{kStx, 0x40, kEtx}));
    for (std::uint8_t b : {kStx, std::uint8_t{0x41}, kEtx}) ASSERT_EQ(host.SendAndAnswer({b}), kAck);
    for (std::uint32_t length : {2u, 18u}) {
      std::vector<std::uint8_t> frame = TakeFrame(host);
      ASSERT_EQ(frame.size(), 8u);
      const std::uint32_t position = length == 2 ? 0 : 2;
      ASSERT_EQ(host.SendAndAnswer({kStx}), kAck);
      ASSERT_EQ(host.SendAndAnswer({image.begin() + position, image.begin() + position + length}), kAck);
      ASSERT_EQ(host.SendAndAnswer({kEtx}), kAck);
    }
    block_request = TakeFrame(host);  // acknowledged anyway, so the sim carries on
    ASSERT_EQ(host.SendAndAnswer({kStx}), kAck);
    host.Put({image.begin() + 20, image.begin() + 148});
    chunk0_answer = {host.Get(), host.Get()};
  }
  const Report report = sim.Join();
  EXPECT_EQ(block_request, (std::vector<std::uint8_t>{kStx, 0x42, 7, 44, 0, 0, 20, kEtx}));
  EXPECT_EQ(chunk0_answer, (std::vector<int>{0, kAck}));
  EXPECT_EQ(report.sessions.at(0).faults_fired.size(), 2u);
}

TEST(RecorderFaults, NeverAnnouncingSaysNothingAtAll) {
  Config config = RecorderConfig(0);
  config.announce = false;
  Simulator sim(config);
  sim.RunInBackground();
  {
    Host host(sim.SlavePath());
    host.Put(kAck);  // whatever the host says, the recorder stays dumb
    EXPECT_EQ(host.Get(400ms), -1);
  }
  const Report report = sim.Join();
  EXPECT_EQ(report.outcome, Outcome::HostGone);
  EXPECT_EQ(report.sessions.at(0).bytes_to_host, 0u);
}

TEST(RecorderFaults, AnnouncesOnlyAfterTheDelay) {
  Config config = RecorderConfig(0);
  config.announce_delay = 600ms;
  Simulator sim(config);
  sim.RunInBackground();
  {
    Host host(sim.SlavePath());
    const auto opened = Clock::now();
    EXPECT_EQ(host.Get(), kStx);
    EXPECT_GE(Clock::now() - opened, 550ms);
  }
  sim.Join();
}

TEST(Recorder, AWrongByteFromTheHostIsAProtocolError) {
  Simulator sim(RecorderConfig(0));
  sim.RunInBackground();
  {
    Host host(sim.SlavePath());
    EXPECT_EQ(host.Get(), kStx);
    host.Put(0x15);  // not an ACK
    EXPECT_EQ(host.Get(300ms), -1) << "the recorder should stop talking";
  }
  const Report report = sim.Join();
  EXPECT_EQ(report.outcome, Outcome::ProtocolError);
  const auto& error = report.sessions.at(0).protocol_error;
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->step, "announce.stx");
  EXPECT_EQ(error->expected, kAck);
  EXPECT_EQ(error->got, 0x15);
}

// --- the port's life -------------------------------------------------------------

TEST(Port, ServesSessionsOneAfterAnotherAndIgnoresALookAtThePort) {
  Config config = RecorderConfig(300);
  config.sessions = 2;
  config.announce_delay = 200ms;
  Simulator sim(config);
  sim.RunInBackground();
  { Host probe(sim.SlavePath()); }  // opened and closed at once, as a port scan does
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 2; ++i) {
    Host host(sim.SlavePath());
    EXPECT_EQ(Upload(host, sim.ExpectedImage()).failure, "") << "session " << i + 1;
  }
  const Report report = sim.Join();
  EXPECT_EQ(report.outcome, Outcome::Ok);
  EXPECT_EQ(report.sessions.size(), 2u);
  EXPECT_EQ(report.probe_opens, 1u);
}

// Two programs that want the port at the same moment: both open it, the one that gets
// the lock keeps it and uploads, the other closes it again at once. Two opens that come
// before the simulator has read the notice of the first reach it as one notice, so the
// loser's close must not be taken for the winner leaving. `before_run` is what happens
// before the run starts to look (its notices all wait unread, so the kernel merges what
// it can): `w` the winner opens, `l` the loser opens, `x` the winner takes the lock,
// the loser fails to and closes, `p` a look at the port (opened and closed at once).
// Without it, the two race on threads of their own while the run looks, `rounds` times.
struct RaceCase {
  const char* name;
  std::string before_run;
  int rounds;
  std::uint32_t probe_opens;
};

void PrintTo(const RaceCase& c, std::ostream* out) { *out << '"' << c.before_run << '"'; }

class PortRace : public ::testing::TestWithParam<RaceCase> {};

TEST_P(PortRace, TheWinnerGetsItsSessionAndTheLoserIsNoVisit) {
  const RaceCase& c = GetParam();
  for (int round = 1; round <= c.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Config config = RecorderConfig(300);
    config.open_timeout = 3000ms;
    Simulator sim(config);
    sim.Start();
    std::optional<Host> winner, loser, racers[2];
    for (char step : c.before_run) {
      switch (step) {
        case 'w':
          winner.emplace(sim.SlavePath());
          break;
        case 'l':
          loser.emplace(sim.SlavePath());
          break;
        case 'x':
          ASSERT_TRUE(winner->Lock());
          ASSERT_FALSE(loser->Lock());
          loser.reset();
          break;
        case 'p':
          Host{sim.SlavePath()};
          break;
      }
    }
    sim.RunInBackground();
    if (c.before_run.empty()) {
      std::this_thread::sleep_for(20ms);  // the run waits for the port to be opened
      std::latch go(2);
      bool locked[2] = {};
      auto race = [&](int i) {
        go.arrive_and_wait();
        racers[i].emplace(sim.SlavePath());
        locked[i] = racers[i]->Lock();
        if (!locked[i]) racers[i].reset();  // the loser gives up at once
      };
      std::thread first(race, 0), second(race, 1);
      first.join();
      second.join();
      ASSERT_NE(locked[0], locked[1]) << "one and only one gets the lock";
    }
    std::optional<Host>& host = c.before_run.empty() ? racers[racers[0] ? 0 : 1] : winner;
    ASSERT_TRUE(host.has_value());
    host->patience = 2000ms;
    const HostLog log = Upload(*host, sim.ExpectedImage());
    host.reset();
    const Report report = JoinWithin(sim, 5s);
    EXPECT_EQ(log.failure, "");
    EXPECT_EQ(report.outcome, Outcome::Ok);
    ASSERT_EQ(report.sessions.size(), 1u);
    EXPECT_TRUE(report.sessions[0].image_match);
    EXPECT_EQ(report.probe_opens, c.probe_opens);
    if (::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Openers, PortRace,
                         ::testing::Values(RaceCase{"BeforeTheRunLooks", "wlx", 1, 0},
                                           RaceCase{"LoserFirstBeforeTheRunLooks", "lwx", 1, 0},
                                           RaceCase{"ThenALookWhileTheWinnerHolds", "wlxp", 1, 0},
                                           RaceCase{"ALookThenTheHostAlone", "pw", 1, 1},
                                           RaceCase{"OnThreadsWhileTheRunLooks", "", 20, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Port, GivesUpWhenNoHostComesAndStopsOnRequest) {
  Config config = RecorderConfig(0);
  config.open_timeout = 300ms;
  Simulator waits(config);
  waits.RunInBackground();
  EXPECT_EQ(waits.Join().outcome, Outcome::NoHost);

  config.open_timeout = 60000ms;
  Simulator stopped(config);
  stopped.RunInBackground();
  std::this_thread::sleep_for(100ms);
  const auto asked = Clock::now();
  stopped.Stop();
  EXPECT_EQ(stopped.Join().outcome, Outcome::Stopped);
  EXPECT_LT(Clock::now() - asked, 2s);
}

TEST(Port, RejectsFaultsAtStepsThatDoNotExist) {
  Config config = RecorderConfig(300);
  config.silent_at = "chunk3";  // 300 bytes make chunks 0 to 2
  EXPECT_THROW(Simulator{config}, std::invalid_argument);
  config.silent_at = "";
  config.refusals = {{3, 1}};
  EXPECT_THROW(Simulator{config}, std::invalid_argument);
}

// --- timing ----------------------------------------------------------------------

TEST(Timing, AnEmulatedLineIsNoFasterThanItsBaudRate) {
  Config config = RecorderConfig(1000);
  config.baud = 38400;
  Simulator sim(config);
  sim.RunInBackground();
  {
    Host host(sim.SlavePath());
    ASSERT_EQ(Upload(host, sim.ExpectedImage()).failure, "");
  }
  const Report report = sim.Join();
  const SessionReport& s = report.sessions.at(0);
  ASSERT_EQ(report.outcome, Outcome::Ok);
  // Each byte takes 10 bit times; both directions alternate in lock-step, so the
  // whole exchange lasts at least the sum of both.
  const double wire = static_cast<double>(s.bytes_from_host + s.bytes_to_host) * 10.0 / config.baud;
  EXPECT_GE(s.seconds, wire * 0.98);
  std::printf("[ timing   ] wire %.3f s, actual %.3f s, ratio %.3f\n", wire, s.seconds, wire / s.seconds);
}

// --- loop-back -------------------------------------------------------------------

struct LoopCase {
  std::uint64_t drop, corrupt;
};

class LoopBack : public ::testing::TestWithParam<LoopCase> {};

TEST_P(LoopBack, EchoesEveryByteExceptTheOneItWasToldToSpoil) {
  const LoopCase c = GetParam();
  Config config;
  config.loopback = true;
  config.drop_byte = c.drop;
  config.corrupt_byte = c.corrupt;
  config.leave_timeout = 5000ms;
  config.open_timeout = 10000ms;
  Simulator sim(config);
  sim.RunInBackground();
  std::vector<std::uint8_t> sent(273);
  std::mt19937 random(42);
  for (auto& b : sent) b = static_cast<std::uint8_t>(random());
  sent[5] = 0;
  std::vector<std::uint8_t> back;
  {
    Host host(sim.SlavePath());
    host.Put(sent);
    for (int b; (b = host.Get(1000ms)) >= 0;) back.push_back(static_cast<std::uint8_t>(b));
  }
  const Report report = sim.Join();
  std::vector<std::uint8_t> want = sent;
  if (c.corrupt) {
    ASSERT_NE(back.at(c.corrupt - 1), sent[c.corrupt - 1]);
    want[c.corrupt - 1] = back[c.corrupt - 1];
  }
  if (c.drop) want.erase(want.begin() + static_cast<long>(c.drop - 1));
  EXPECT_EQ(back, want);
  EXPECT_EQ(report.outcome, Outcome::Ok);
  EXPECT_EQ(report.sessions.at(0).echoed, want.size());
}

INSTANTIATE_TEST_SUITE_P(Faults, LoopBack,
                         ::testing::Values(LoopCase{0, 0}, LoopCase{1, 0}, LoopCase{17, 0}, LoopCase{0, 6},
                                           LoopCase{0, 273}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

Config LoopConfig() {
  Config config;
  config.loopback = true;
  config.leave_timeout = 5000ms;
  config.open_timeout = 10000ms;
  config.final_close_wait = 300ms;
  return config;
}

// Sends `bytes` and returns what came back before `quiet` of silence.
std::vector<std::uint8_t> EchoOf(Host& host, const std::vector<std::uint8_t>& bytes,
                                 std::chrono::milliseconds quiet = 500ms) {
  host.Put(bytes);
  std::vector<std::uint8_t> back;
  for (int b; (b = host.Get(quiet)) >= 0;) back.push_back(static_cast<std::uint8_t>(b));
  return back;
}

TEST(LoopBack, AnOpenClosedWithoutAByteIsALookAtThePortNotATest) {
  Simulator sim(LoopConfig());
  sim.RunInBackground();
  {
    // Open long enough for the plug to take it for a host, closed without a byte.
    Host probe(sim.SlavePath());
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(400ms);  // the plug sees the probe leave before the test comes
  {
    Host host(sim.SlavePath());
    EXPECT_EQ(EchoOf(host, {1, 2, 3}), (std::vector<std::uint8_t>{1, 2, 3}));
  }
  const Report report = JoinWithin(sim, 5s);
  EXPECT_EQ(report.outcome, Outcome::Ok);
  ASSERT_EQ(report.sessions.size(), 1u);
  EXPECT_EQ(report.sessions[0].echoed, 3u);
  EXPECT_EQ(report.probe_opens, 1u);
}

// A host that keeps the port open and falls silent, after some bytes or none: a
// session that timed out either way (only a host that closed without a byte was a look).
class LoopBackSilence : public ::testing::TestWithParam<std::vector<std::uint8_t>> {};

TEST_P(LoopBackSilence, AHostThatNeitherSendsNorClosesTimesOut) {
  Config config = LoopConfig();
  config.leave_timeout = 300ms;
  Simulator sim(config);
  sim.RunInBackground();
  Host host(sim.SlavePath());
  if (!GetParam().empty()) {
    EXPECT_EQ(EchoOf(host, GetParam(), 100ms), GetParam());
  }
  const Report report = JoinWithin(sim, 5s);  // with the port still open
  EXPECT_EQ(report.outcome, Outcome::HostTimeout);
  ASSERT_EQ(report.sessions.size(), 1u);
  EXPECT_EQ(report.sessions[0].outcome, Outcome::HostTimeout);
  EXPECT_EQ(report.sessions[0].detail, "the host neither sent nor closed");
  EXPECT_EQ(report.sessions[0].echoed, GetParam().size());
}

INSTANTIATE_TEST_SUITE_P(BytesBefore, LoopBackSilence,
                         ::testing::Values(std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x55, 0}));

TEST(LoopBack, FaultsApplyInTheirSessionOnly) {
  Config config = LoopConfig();
  config.sessions = 2;
  config.drop_byte = 2;
  config.fault_session = 2;
  Simulator sim(config);
  sim.RunInBackground();
  std::vector<std::vector<std::uint8_t>> echoes;
  for (int i = 0; i < 2; ++i) {
    {
      Host host(sim.SlavePath());
      echoes.push_back(EchoOf(host, {1, 2, 3, 4}));
    }
    std::this_thread::sleep_for(400ms);  // the first session ends before the second opens
  }
  const Report report = JoinWithin(sim, 5s);
  EXPECT_EQ(echoes, (std::vector<std::vector<std::uint8_t>>{{1, 2, 3, 4}, {1, 3, 4}}));
  EXPECT_EQ(report.outcome, Outcome::Ok);
  ASSERT_EQ(report.sessions.size(), 2u);
  EXPECT_EQ(report.sessions[0].dropped_at, -1);
  EXPECT_TRUE(report.sessions[0].faults_fired.empty());
  EXPECT_EQ(report.sessions[1].dropped_at, 2);
  EXPECT_EQ(report.sessions[1].faults_fired, std::vector<std::string>{"drop_byte 2"});
}

// A stop while a host is being served ends the session and the run at once.
class StopDuringSession : public ::testing::TestWithParam<bool> {};

TEST_P(StopDuringSession, EndsBothAsStopped) {
  const bool loopback = GetParam();
  Simulator sim(loopback ? LoopConfig() : RecorderConfig(300));
  sim.RunInBackground();
  Host host(sim.SlavePath());
  if (loopback) {
    // The plug echoes once it has seen the open, which it confirms in /proc: slower
    // under a sanitizer on a loaded machine than the byte's own trip.
    EXPECT_EQ(EchoOf(host, {7}, 500ms), std::vector<std::uint8_t>{7});
  } else {
    EXPECT_EQ(host.Get(), kStx);  // the announcement has begun; the recorder waits for the ACK
  }
  const auto asked = Clock::now();
  sim.Stop();
  const Report report = sim.Join();
  EXPECT_LT(Clock::now() - asked, 2s) << "sooner than any time-out";
  EXPECT_EQ(report.outcome, Outcome::Stopped);
  ASSERT_EQ(report.sessions.size(), 1u);
  EXPECT_EQ(report.sessions[0].outcome, Outcome::Stopped);
  if (!loopback) {
    EXPECT_EQ(report.sessions[0].last_step, "announce.stx");
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StopDuringSession, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LoopBack" : "Recorder"; });

// --- the program -----------------------------------------------------------------

TEST(Program, ServesThroughALinkAndWritesItsReport) {
  const testing::TempFolder folder("zandrel-sim-test-");
  const std::string image = (folder / "fw.hdf").string();
  testing::SimProcess program(folder.Path(),
                              {"--content-size", "300", "--write-image", image, "--announce-delay", "20"}, 10s);
  ASSERT_TRUE(std::filesystem::is_symlink(program.Port()));
  {
    Host host(program.Port());
    EXPECT_EQ(Upload(host, LoadImage(image)).failure, "");
  }
  const testing::SimReport& report = program.Finish();
  EXPECT_EQ(report.run.exit_code, 0) << report.run.err;
  EXPECT_EQ(report.Outcome(), "ok") << report.text;
  EXPECT_EQ(report.LastSession().value("image_match", false), true) << report.text;
  EXPECT_FALSE(std::filesystem::exists(program.Port())) << "the link should go with the program";

  // A fault at a step that the upload does not have is a usage error.
  EXPECT_EQ(testing::Run({testing::SimProcess::Program(), "--content-size", "0", "--silent-at", "chunk0"}).exit_code,
            2);
}

}  // namespace
}  // namespace zandrel::sim
