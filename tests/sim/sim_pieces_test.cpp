// The simulator's pieces on their own: the report's names and JSON text (read by the
// demo, the CLI tests and the benchmarks, so it must not drift), the image
// comparison, who has the port open, the descriptor owner, the deadline arithmetic and
// the line's simulated FTDI adapter.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/posix_deadline.h"
#include "base/posix_unique_fd.h"
#include "sim/deadline.h"
#include "sim/line.h"
#include "sim/presence.h"
#include "sim/simulator.h"
#include "tests/support/pty.h"

namespace zandrel::sim {
namespace {

using namespace std::chrono_literals;

// --- outcome names -----------------------------------------------------------------

struct OutcomeCase {
  Outcome outcome;
  const char* name;
};

const OutcomeCase kOutcomes[] = {
    {Outcome::Ok, "ok"},
    {Outcome::Mismatch, "mismatch"},
    {Outcome::HostGone, "host_gone"},
    {Outcome::HostTimeout, "host_timeout"},
    {Outcome::ProtocolError, "protocol_error"},
    {Outcome::Stopped, "stopped"},
    {Outcome::NoHost, "no_host"},
};

TEST(OutcomeNames, EachOutcomeHasItsOwnReportName) {
  for (const auto& c : kOutcomes) {
    EXPECT_STREQ(OutcomeName(c.outcome), c.name);
    std::ostringstream printed;
    printed << c.outcome;
    EXPECT_EQ(printed.str(), c.name);
    for (const auto& other : kOutcomes) {
      if (other.outcome != c.outcome) {
        EXPECT_STRNE(OutcomeName(c.outcome), other.name);
      }
    }
  }
}

TEST(OutcomeNames, OnlyAnOkRunIsOk) {
  for (const auto& c : kOutcomes) {
    Report report;
    report.outcome = c.outcome;
    EXPECT_EQ(report.Ok(), c.outcome == Outcome::Ok) << c.name;
  }
  EXPECT_FALSE(Report{}.Ok()) << "a report that no run filled in";
}

// --- the JSON report ---------------------------------------------------------------

// Every field set to something other than its default, and text that needs escaping.
Report RecorderReport() {
  Report r;
  r.mode = Mode::Recorder;
  r.outcome = Outcome::HostGone;
  r.slave_path = "/dev/pts/7\"x";
  r.baud = 115200;
  r.adapter_latency_ms = 16;
  r.expected_size = 320;
  r.probe_opens = 2;
  SessionReport s;
  s.outcome = Outcome::ProtocolError;
  s.detail = "at chunk1 expected 6\n got 21";
  s.last_step = "chunk1";
  s.bytes_to_host = 40;
  s.bytes_from_host = 200;
  s.stray_bytes = 3;
  s.host_early_bytes = 1;
  s.chunks = 1;
  s.chunk_attempts = 3;
  s.resends = 1;
  s.resends_identical = false;
  s.blocks = 1;
  s.requests = {{"lead", 2, 0}, {"block1", 300, 20}};
  s.header_content_size = 300;
  s.first_difference = 148;
  s.faults_fired = {"refuse chunk1", "wrong_byte block1.req.len_hi=7"};
  s.protocol_error = ProtocolError{"chunk1", 6, 21};
  s.reaction = {12, 80.25, 1234.56, 2000.04, 9876.5};
  s.seconds = 1.2345678;
  s.received = Bytes(168, 1);
  SessionReport plain;
  plain.outcome = Outcome::Ok;
  r.sessions = {s, plain};
  return r;
}

Report LoopbackReport() {
  Report r;
  r.mode = Mode::Loopback;
  r.outcome = Outcome::Stopped;
  r.slave_path = "/dev/pts/3";
  SessionReport a;
  a.outcome = Outcome::HostTimeout;
  a.detail = "the host neither sent nor closed";
  a.echoed = 272;
  a.dropped_at = 17;
  a.faults_fired = {"drop_byte 17"};
  a.seconds = 0.5;
  SessionReport b;
  b.outcome = Outcome::Stopped;
  r.sessions = {a, b};
  return r;
}

Report NoHostReport() {
  Report r;
  r.outcome = Outcome::NoHost;
  r.slave_path = "/dev/pts/1";
  r.expected_size = 20;
  return r;
}

struct JsonCase {
  const char* what;
  Report (*make)();
  const char* json;
};

void PrintTo(const JsonCase& c, std::ostream* out) { *out << c.what; }

class ReportJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(ReportJson, KeepsItsFieldsOrderAndNumberFormats) { EXPECT_EQ(GetParam().make().ToJson(), GetParam().json); }

INSTANTIATE_TEST_SUITE_P(
    Modes, ReportJson,
    ::testing::Values(
        JsonCase{
            "Recorder", RecorderReport,
            R"({"mode":"recorder","outcome":"host_gone","slave_path":"/dev/pts/7\"x","baud":115200,"adapter_latency_ms":16,)"
            R"("expected_size":320,"probe_opens":2,"sessions":[{"outcome":"protocol_error",)"
            R"("detail":"at chunk1 expected 6\n got 21","bytes_to_host":40,"bytes_from_host":200,)"
            R"("stray_bytes":3,"host_early_bytes":1,"seconds":1.234568,)"
            R"("faults_fired":["refuse chunk1","wrong_byte block1.req.len_hi=7"],"last_step":"chunk1",)"
            R"("completed":false,"image_match":false,"first_difference":148,"received_size":168,)"
            R"("header_content_size":300,"chunks":1,"chunk_attempts":3,"resends":1,)"
            R"("resends_identical":false,"blocks":1,"requests":[{"name":"lead","length":2,"position":0},)"
            R"({"name":"block1","length":300,"position":20}],)"
            R"("protocol_error":{"step":"chunk1","expected":6,"got":21},)"
            R"("reaction_us":{"samples":12,"p50":80.2,"p99":1234.6,"max":2000.0,"total":9876.5}},)"
            R"({"outcome":"ok","detail":"","bytes_to_host":0,"bytes_from_host":0,"stray_bytes":0,)"
            R"("host_early_bytes":0,"seconds":0.000000,"faults_fired":[],"last_step":"","completed":false,)"
            R"("image_match":false,"first_difference":-1,"received_size":0,"header_content_size":null,)"
            R"("chunks":0,"chunk_attempts":0,"resends":0,"resends_identical":true,"blocks":0,"requests":[],)"
            R"("protocol_error":null,"reaction_us":{"samples":0,"p50":0.0,"p99":0.0,"max":0.0,"total":0.0}}]})"
            "\n"},
        JsonCase{"Loopback", LoopbackReport,
                 R"({"mode":"loopback","outcome":"stopped","slave_path":"/dev/pts/3","baud":0,"adapter_latency_ms":0,)"
                 R"("expected_size":null,"probe_opens":0,"sessions":[{"outcome":"host_timeout",)"
                 R"("detail":"the host neither sent nor closed","bytes_to_host":0,"bytes_from_host":0,)"
                 R"("stray_bytes":0,"host_early_bytes":0,"seconds":0.500000,"faults_fired":["drop_byte 17"],)"
                 R"("echoed":272,"dropped_at":17,"corrupted_at":-1},{"outcome":"stopped","detail":"",)"
                 R"("bytes_to_host":0,"bytes_from_host":0,"stray_bytes":0,"host_early_bytes":0,)"
                 R"("seconds":0.000000,"faults_fired":[],"echoed":0,"dropped_at":-1,"corrupted_at":-1}]})"
                 "\n"},
        JsonCase{"NoHost", NoHostReport,
                 R"({"mode":"recorder","outcome":"no_host","slave_path":"/dev/pts/1","baud":0,"adapter_latency_ms":0,)"
                 R"("expected_size":20,"probe_opens":0,"sessions":[]})"
                 "\n"}),
    [](const auto& info) { return std::string(info.param.what); });

// --- the image comparison ----------------------------------------------------------

struct DifferenceCase {
  const char* what;
  Bytes received, expected;
  std::int64_t first_difference;
};

TEST(FirstDifference, PointsAtTheFirstWrongOrMissingOrExtraByte) {
  const DifferenceCase cases[] = {
      {"equal", {1, 2, 3}, {1, 2, 3}, -1},
      {"both empty", {}, {}, -1},
      {"first byte", {9, 2, 3}, {1, 2, 3}, 0},
      {"last byte", {1, 2, 9}, {1, 2, 3}, 2},
      {"two wrong bytes", {1, 9, 9}, {1, 2, 3}, 1},
      {"cut short", {1, 2}, {1, 2, 3}, 2},
      {"nothing received", {}, {1, 2, 3}, 0},
      {"one byte too many", {1, 2, 3, 4}, {1, 2, 3}, 3},
      {"wrong before cut short", {1, 9}, {1, 2, 3}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstDifference(c.received, c.expected), c.first_difference) << c.what;
}

// --- who has the port open ----------------------------------------------------------

struct ReplayCase {
  const char* what;
  int before;
  const char* notices;  // O an open, C a close, as they came (each may stand for more)
  int now;
  int open_files;
  std::uint32_t visits;
  bool emptied;
};

TEST(Replay, TheDeviceWasClosedInBetweenOnlyWhereTheCountsLeaveNoOtherReading) {
  const ReplayCase cases[] = {
      {"a close", 1, "C", 0, 0, 0, true},
      {"two opens in one notice, one closes again", 0, "OC", 1, 1, 1, false},
      {"the same, told unmerged", 0, "OOC", 1, 1, 1, false},
      {"that race, then a look while the winner holds", 0, "OCOC", 1, 1, 1, false},
      {"a look, then the host", 0, "OCO", 1, 1, 2, true},
      {"the host closes and opens again at once", 1, "CO", 1, 1, 1, true},
      {"the host closes, two race to open again, the loser closes", 1, "COC", 1, 1, 1, true},
      {"two looks while the host holds it", 1, "OCOC", 1, 1, 0, false},
      {"a look while two hold it", 2, "OC", 2, 2, 0, false},
      {"two holders close in one notice", 2, "C", 0, 0, 0, true},
      {"two holders close, one opens again", 2, "CO", 1, 1, 1, true},
      {"one of two holders closes, another opens", 2, "CO", 2, 2, 0, false},
      {"an open whose descriptor does not show yet", 0, "O", 0, 1, 1, false},
      {"a close that the look before had seen already", 1, "C", 1, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Notice> notices;
    for (const char* n = c.notices; *n != '\0'; ++n) notices.push_back(*n == 'O' ? Notice::Open : Notice::Close);
    const Passage passage = Replay(c.before, notices, c.now);
    EXPECT_EQ(passage.open_files, c.open_files);
    EXPECT_EQ(passage.visits, c.visits);
    EXPECT_EQ(passage.emptied, c.emptied);
  }
}

// On a real pty, whose notices the kernel merges: two opens before a look are told as
// one, and so are two closes.
TEST(Presence, CountsTheOpenFilesThatMergedNoticesStandFor) {
  const testing::Pty pty;
  const std::string& name = pty.SlavePath();
  Presence presence(name, pty.Master());
  auto open_slave = [&] { return UniqueFd(open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)); };

  // Two race for the port, the loser closes again; the winner's descriptor has a copy,
  // which is the same open file.
  UniqueFd winner = open_slave(), loser = open_slave();
  UniqueFd copy(dup(winner.Get()));
  loser.Reset();
  presence.Update();
  EXPECT_TRUE(presence.Present());
  EXPECT_EQ(presence.Visits(), 1u);
  presence.Arm();

  // The winner closes (the file goes with its last descriptor) and two open at once:
  // the port was closed in between, which two files before the look would hide.
  winner.Reset();
  copy.Reset();
  UniqueFd first = open_slave(), second = open_slave();
  presence.Update();
  EXPECT_TRUE(presence.Present());
  EXPECT_TRUE(presence.Left());
  EXPECT_EQ(presence.Visits(), 2u);
  presence.Arm();

  // Both close at once.
  first.Reset();
  second.Reset();
  presence.Update();
  EXPECT_FALSE(presence.Present());
  EXPECT_TRUE(presence.Left());
  EXPECT_EQ(presence.Visits(), 2u);
}

// --- the adapter's latency timer ----------------------------------------------------

// Reads what reaches the slave end, with the moment each read returned.
struct SlaveReader {
  struct Got {
    std::size_t bytes;
    std::chrono::steady_clock::time_point at;
  };
  explicit SlaveReader(const std::string& path) : fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  // What came within `wait`, with the moment it came.
  std::vector<Got> ReadFor(std::chrono::milliseconds wait) {
    std::vector<Got> got;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      char buffer[256];
      const ssize_t n = read(fd.Get(), buffer, sizeof buffer);
      if (n > 0) got.push_back({static_cast<std::size_t>(n), std::chrono::steady_clock::now()});
      usleep(500);
    }
    return got;
  }
  UniqueFd fd;
};

// The simulated adapter holds the bytes for the host as an FTDI chip does: a full packet of
// 62 goes at once, without waiting for the timer; a byte that comes after a packet waits
// until the timer, counted from that packet, has run out (never sooner, however the
// machine is loaded).
TEST(AdapterLatency, AFullPacketGoesAtOnceAndALoneByteWaitsForTheTimer) {
  testing::Pty pty;
  pty.MakeRaw();
  fcntl(pty.Master(), F_SETFL, fcntl(pty.Master(), F_GETFL) | O_NONBLOCK);
  SlaveReader host(pty.SlavePath());
  ASSERT_TRUE(host.fd);
  Presence presence(pty.SlavePath(), pty.Master());
  int stop[2];
  ASSERT_EQ(pipe2(stop, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd stop_read(stop[0]), stop_write(stop[1]);
  Line line(pty.Master(), stop_read.Get(), presence, 0, false, 100ms);
  line.StartSession();

  // 61 bytes stay in the adapter while nobody waits on the line (no timer runs out
  // unseen); the 62nd sends the packet, and a byte right after it waits for the timer.
  for (int i = 0; i < 61; ++i) ASSERT_TRUE(line.Send(static_cast<std::uint8_t>(i)));
  EXPECT_TRUE(host.ReadFor(150ms).empty()) << "the adapter handed on less than a packet before its timer ran out";
  const auto before_packet = std::chrono::steady_clock::now();
  ASSERT_TRUE(line.Send(61));
  ASSERT_TRUE(line.Send(0x06));
  std::vector<SlaveReader::Got> got;
  std::thread reader([&] { got = host.ReadFor(1500ms); });
  line.DiscardUntil(std::chrono::steady_clock::now() + 1s);
  reader.join();
  std::size_t total = 0;
  for (const auto& g : got) total += g.bytes;
  ASSERT_EQ(total, Line::kAdapterPacket + 1);
  // The read that brought the last byte came once the timer had run out after the packet.
  EXPECT_GE(got.back().at - before_packet, 100ms);
  EXPECT_EQ(line.CountsSoFar().to_host, 1u + Line::kAdapterPacket);
}

// --- descriptors -------------------------------------------------------------------

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A pipe's two ends; the write end is closed here, the read end is the one tested.
int NewDescriptor() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  close(ends[1]);
  return ends[0];
}

TEST(UniqueFd, ClosesItsDescriptorOnceWhereverOwnershipWent) {
  const int fd = NewDescriptor();
  {
    UniqueFd first(fd);
    EXPECT_TRUE(static_cast<bool>(first));
    UniqueFd second(std::move(first));
    EXPECT_FALSE(static_cast<bool>(first));
    EXPECT_EQ(second.Get(), fd);
    UniqueFd third;
    third = std::move(second);
    EXPECT_FALSE(static_cast<bool>(second));
    EXPECT_TRUE(IsOpen(fd)) << "a move must not close";
    first.Reset();  // holds nothing: closes nothing
    EXPECT_TRUE(IsOpen(fd));
  }
  EXPECT_FALSE(IsOpen(fd)) << "the last owner closes it";
}

TEST(UniqueFd, ResetAndAssignmentCloseTheOldDescriptorAndReleaseGivesItUp) {
  const int old_fd = NewDescriptor();
  const int new_fd = NewDescriptor();
  UniqueFd holder(old_fd);
  holder.Reset(new_fd);
  EXPECT_FALSE(IsOpen(old_fd));
  EXPECT_EQ(holder.Get(), new_fd);

  const int given_fd = NewDescriptor();
  holder = UniqueFd(given_fd);
  EXPECT_FALSE(IsOpen(new_fd));

  const int released = holder.Release();
  EXPECT_EQ(released, given_fd);
  EXPECT_FALSE(static_cast<bool>(holder));
  holder.Reset();
  EXPECT_TRUE(IsOpen(released)) << "a released descriptor is the caller's";
  close(released);
}

// --- deadlines ---------------------------------------------------------------------

TEST(Deadline, TimeUntilSplitsSecondsAndNanosecondsAndStopsAtZero) {
  const timespec later = TimespecUntil(Clock::now() + 2500ms);
  EXPECT_EQ(later.tv_sec, 2);
  EXPECT_GT(later.tv_nsec, 400'000'000);
  EXPECT_LE(later.tv_nsec, 500'000'000);

  const timespec soon = TimespecUntil(Clock::now() + 3ms);
  EXPECT_EQ(soon.tv_sec, 0);
  EXPECT_GT(soon.tv_nsec, 0);
  EXPECT_LE(soon.tv_nsec, 3'000'000);

  for (const auto past : {Clock::now(), Clock::now() - 1500ms}) {
    const timespec none = TimespecUntil(past);
    EXPECT_EQ(none.tv_sec, 0);
    EXPECT_EQ(none.tv_nsec, 0);
  }
}

TEST(Deadline, PollAndSleepEndAtTheDeadlineOrWhenTheStopComes) {
  int stop[2];
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  UniqueFd reader(stop[0]), writer(stop[1]);

  const auto begun = Clock::now();
  EXPECT_TRUE(SleepUntil(reader.Get(), begun + 50ms));
  EXPECT_GE(Clock::now() - begun, 50ms);
  pollfd idle{reader.Get(), POLLIN, 0};
  EXPECT_EQ(PollUntil({&idle, 1}, Clock::now() + 20ms), 0);

  ASSERT_EQ(write(writer.Get(), "x", 1), 1);
  const auto asked = Clock::now();
  EXPECT_FALSE(SleepUntil(reader.Get(), asked + 5s));
  pollfd ready{reader.Get(), POLLIN, 0};
  EXPECT_EQ(PollUntil({&ready, 1}, Clock::now() + 5s), 1);
  EXPECT_LT(Clock::now() - asked, 1s);
}

}  // namespace
}  // namespace zandrel::sim
