// --trace, decode and the simulator's --replay, run as a user runs them: the built
// zandrel-cli against the built zandrel-sim on a pseudo-terminal. Each recorded run is
// decoded and then played again, and the host must end where it ended the first time.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/image.h"
#include "tests/support/child_process.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_folder.h"
#include "trace/trace_file.h"

namespace zandrel::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Child;
using testing::Finished;
using testing::SimProcess;

const std::string kCli = ZANDREL_CLI_PATH;
const fs::path kFixtures = ZANDREL_TRACE_FIXTURES;
// Three blocks: two whole ones and one of 808 bytes (7 chunks, the last of 40).
constexpr std::uint32_t kContent = 9000;

std::string Show(const Finished& run) {
  return "exit " + std::to_string(run.exit_code) + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TraceRun : public ::testing::Test {
 protected:
  void SetUp() override { sim::SaveImage(image_, sim::MakeImage(kContent, 3)); }

  // The simulator with these options, in the folder dir/NAME (its port dir/NAME/port).
  std::unique_ptr<SimProcess> StartSim(const std::string& name, std::vector<std::string> options) {
    fs::create_directories(dir_ / name);
    auto sim = std::make_unique<SimProcess>(dir_ / name, std::move(options));
    EXPECT_TRUE(sim->Ready()) << "the simulator did not start";
    return sim;
  }
  json SimReport(SimProcess& sim) {
    const testing::SimReport& report = sim.Finish();
    EXPECT_FALSE(report.run.timed_out);
    sim_exit_ = report.run.exit_code;
    return report.json;
  }

  std::vector<std::string> CliArgs(const std::string& command, const std::string& port, const std::string& trace) {
    std::vector<std::string> args = {
        kCli, command, "--yes", "-q", "--port", (dir_ / port / "port").string(), "--trace", (dir_ / trace).string()};
    if (command == "upload") args.push_back(image_);
    return args;
  }
  Finished RunCli(const std::string& command, const std::string& port, const std::string& trace) {
    return testing::Run(CliArgs(command, port, trace));
  }

  json Decode(const fs::path& trace) {
    const Finished run = testing::Run({kCli, "decode", "--json", trace.string()});
    EXPECT_EQ(run.exit_code, 0) << Show(run);
    return json::parse(run.out);
  }

  // Plays `trace` to the same host again: its exit code, its new trace decoded, and the
  // simulator's session report.
  struct Replayed {
    Finished host;
    json decoded;
    json session;
  };
  Replayed Replay(const fs::path& trace, const std::string& command) {
    auto sim = StartSim("replay", {"--replay", trace.string()});
    Replayed replayed;
    replayed.host = RunCli(command, "replay", "replayed.trace");
    replayed.decoded = Decode(dir_ / "replayed.trace");
    replayed.session = SimReport(*sim)["sessions"][0];
    return replayed;
  }

  const testing::TempFolder folder_{"zandrel-trace-test-"};
  const fs::path dir_ = folder_.Path();
  const std::string image_ = (dir_ / "image.hdf").string();
  int sim_exit_ = -1;
};

// A good upload with one chunk refused once: the decoded blocks are the image's block
// plan, the refused chunk shows its second try, and the replay ends as well.
TEST_F(TraceRun, GoodUploadDecodesToTheBlockPlanAndReplaysToTheSameEnd) {
  auto sim = StartSim("port", {"--image", image_, "--refuse-chunk", "40"});
  const Finished run = RunCli("upload", "port", "run.trace");
  ASSERT_EQ(run.exit_code, 0) << Show(run);
  SimReport(*sim);

  const json d = Decode(dir_ / "run.trace");
  EXPECT_EQ(d["content_size"], kContent);
  EXPECT_TRUE(d["steps"]["completion"]);
  EXPECT_TRUE(d["stop"].is_null()) << d["stop"];
  EXPECT_EQ(d["end"]["result"], "finished");
  EXPECT_EQ(d["end"]["exit_code"], 0);
  EXPECT_EQ(d["resends"], 1);
  const struct {
    int length, position, chunks, first_location;
  } plan[] = {{4096, 20, 32, 26}, {4096, 4116, 32, 67}, {808, 8212, 7, 108}};
  ASSERT_EQ(d["blocks"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const json& block = d["blocks"][i];
    SCOPED_TRACE("block " + std::to_string(i + 1));
    EXPECT_EQ(block["request"]["length"], plan[i].length);
    EXPECT_EQ(block["request"]["position"], plan[i].position);
    EXPECT_EQ(block["chunks"].size(), static_cast<std::size_t>(plan[i].chunks));
    EXPECT_EQ(block["first_location"], plan[i].first_location);
    EXPECT_GT(block["recorder_us"].get<std::int64_t>(), 0);
    for (const json& chunk : block["chunks"]) {
      EXPECT_EQ(chunk["answer"], 6);
      EXPECT_EQ(chunk["tries"], i == 1 && chunk["number"] == 9 ? 2 : 1) << chunk;  // chunk 40 overall
    }
  }
  EXPECT_EQ(d["blocks"][2]["chunks"][6]["size"], 40);

  const Replayed again = Replay(dir_ / "run.trace", "upload");
  EXPECT_EQ(again.host.exit_code, 0) << Show(again.host);
  EXPECT_EQ(again.decoded["resends"], 1);
  EXPECT_EQ(again.session["outcome"], "ok") << again.session;
  EXPECT_TRUE(again.session["replay"]["difference"].is_null());
  EXPECT_EQ(sim_exit_, 0);
}

// Faults of the recorder: the decoded stop is where the run said it failed, and a host
// played the recorded far end fails there again, with the same exit code, and does
// nothing the recorded host did not.
TEST_F(TraceRun, FailedRunsDecodeToTheirLocationAndReplayToTheSameEnd) {
  const struct {
    const char* name;
    std::vector<std::string> fault;
    int location;
    std::vector<int> came;  // as numbers, as the engine's lines count bytes
  } cases[] = {
      {"refused twice", {"--refuse-chunk", "40:2"}, 84, {2}},  // block 2, chunk 9 of it
      {"silence at a chunk", {"--silent-at", "chunk33"}, 77, {}},
      {"wrong byte in a block request", {"--wrong-byte", "block2.req.pos_mid=0x99"}, 72, {0x99}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"--image", image_};
    options.insert(options.end(), c.fault.begin(), c.fault.end());
    auto sim = StartSim("port", options);
    const Finished run = RunCli("upload", "port", "run.trace");
    EXPECT_EQ(run.exit_code, c.location) << Show(run);
    SimReport(*sim);

    const json d = Decode(dir_ / "run.trace");
    EXPECT_EQ(d["end"]["location"], c.location);
    ASSERT_FALSE(d["stop"].is_null());
    EXPECT_EQ(d["stop"]["location"], c.location) << d["stop"];
    EXPECT_EQ(d["stop"]["came"], json(c.came)) << d["stop"];
    EXPECT_EQ(d["stop"]["side"], "far");

    const Replayed again = Replay(dir_ / "run.trace", "upload");
    EXPECT_EQ(again.host.exit_code, c.location) << Show(again.host);
    EXPECT_EQ(again.decoded["stop"]["location"], c.location);
    EXPECT_EQ(again.session["outcome"], "ok") << again.session;
    EXPECT_EQ(sim_exit_, 0);
    fs::remove(dir_ / "run.trace");
  }
}

// The far end taken away mid-upload (the simulator killed): the trace shows the port
// stop working at the location the run reported, and the replay takes the port away at
// the same point.
TEST_F(TraceRun, FarEndGoneDecodesAndReplaysToTheSameLocation) {
  auto sim = StartSim("port", {"--image", image_, "--baud", "115200"});
  Child host(CliArgs("upload", "port", "run.trace"));
  // Somewhere in the second block: the first block's chunks take some 12,500 characters.
  for (int i = 0; i < 2000 && ReadText(dir_ / "run.trace").size() < 17000; ++i) usleep(5000);
  kill(sim->Pid(), SIGKILL);
  const Finished run = host.Finish();
  const int location = run.exit_code;
  EXPECT_GE(location, 67) << Show(run);
  EXPECT_LE(location, 107) << Show(run);

  const json d = Decode(dir_ / "run.trace");
  EXPECT_FALSE(d["lost"].is_null());
  EXPECT_EQ(d["stop"]["location"], location) << d["stop"];
  EXPECT_EQ(d["end"]["location"], location);

  const Replayed again = Replay(dir_ / "run.trace", "upload");
  EXPECT_EQ(again.host.exit_code, location) << Show(again.host);
  EXPECT_FALSE(again.decoded["lost"].is_null());
  EXPECT_TRUE(again.session["replay"]["hung_up"]);
}

// A run killed mid-upload leaves a trace that still decodes up to its end.
TEST_F(TraceRun, KilledRunStillDecodesUpToItsEnd) {
  auto sim = StartSim("port", {"--image", image_, "--baud", "115200"});
  Child host(CliArgs("upload", "port", "run.trace"));
  for (int i = 0; i < 1000 && ReadText(dir_ / "run.trace").size() < 6000; ++i) usleep(5000);
  kill(host.Pid(), SIGKILL);
  host.Finish();
  sim->Finish();

  const json d = Decode(dir_ / "run.trace");
  EXPECT_TRUE(d["cut_off"]);
  EXPECT_TRUE(d["end"].is_null());
  EXPECT_TRUE(d["steps"]["header"]);
  ASSERT_FALSE(d["stop"].is_null());
  EXPECT_NE(d["stop"]["why"].get<std::string>().find("cut off"), std::string::npos) << d["stop"];
  EXPECT_GE(d["blocks"].size(), 1u);
  const Finished text = testing::Run({kCli, "decode", (dir_ / "run.trace").string()});
  EXPECT_NE(text.out.find("without the run's end"), std::string::npos) << Show(text);
}

// The cable test: a good one and one whose plug loses a byte; the plug's side replays
// by position, so the new random bytes meet the same fate. Where a run with a lost byte
// stops depends on those bytes: a wait that misses its byte passes over later ones until
// one is the byte it wants, so it fails at the lost byte or at a later one of the 16
// (locations 5 to 17), in the recorded run and in the replayed one alike.
TEST_F(TraceRun, CableTestDecodesAndReplays) {
  const struct {
    std::vector<std::string> fault;
    int first_exit_code, last_exit_code;
  } cases[] = {{{}, 0, 0}, {{"--drop-byte", "5"}, 5, 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_exit_code);
    std::vector<std::string> options = {"--loopback"};
    options.insert(options.end(), c.fault.begin(), c.fault.end());
    auto sim = StartSim("port", options);
    const Finished run = RunCli("cable-test", "port", "run.trace");
    EXPECT_GE(run.exit_code, c.first_exit_code) << Show(run);
    EXPECT_LE(run.exit_code, c.last_exit_code) << Show(run);
    SimReport(*sim);

    const json d = Decode(dir_ / "run.trace");
    EXPECT_EQ(d["run"], "cable-test");
    if (c.first_exit_code == 0) {
      ASSERT_EQ(d["stages"].size(), 3u);
      EXPECT_EQ(d["stages"][2]["back"], 256);
      EXPECT_TRUE(d["stop"].is_null());
    } else {
      EXPECT_EQ(d["stop"]["location"], run.exit_code) << d["stop"];
      EXPECT_EQ(d["end"]["location"], run.exit_code);
    }

    const Replayed again = Replay(dir_ / "run.trace", "cable-test");
    EXPECT_GE(again.host.exit_code, c.first_exit_code) << Show(again.host);
    EXPECT_LE(again.host.exit_code, c.last_exit_code) << Show(again.host);
    if (c.first_exit_code != 0) EXPECT_EQ(again.decoded["stop"]["location"], again.host.exit_code);
    EXPECT_EQ(again.session["outcome"], "ok") << again.session;
    fs::remove(dir_ / "run.trace");
  }
}

// The kept traces: failed runs recorded once, of an image of 300 content bytes made with
// seed 1. Each decodes to the location its run reported, and the same host against the
// replayed recorder ends there again.
TEST_F(TraceRun, KeptTracesDecodeAndReplay) {
  sim::SaveImage(image_, sim::MakeImage(300, 1));
  const struct {
    const char* file;
    int location;
  } kept[] = {{"refused_twice.trace", 36}, {"silent_at_chunk.trace", 37}, {"wrong_request_byte.trace", 28}};
  for (const auto& k : kept) {
    SCOPED_TRACE(k.file);
    const json d = Decode(kFixtures / k.file);
    EXPECT_EQ(d["end"]["location"], k.location);
    EXPECT_EQ(d["stop"]["location"], k.location) << d["stop"];
    const Replayed again = Replay(kFixtures / k.file, "upload");
    EXPECT_EQ(again.host.exit_code, k.location) << Show(again.host);
    EXPECT_EQ(again.session["outcome"], "ok") << again.session;
  }
}

// A damaged trace is refused with its line number, by decode and by the simulator alike;
// a last line cut short by a killed run is not damage.
TEST_F(TraceRun, DamagedTraceIsRefusedWithItsLineNumber) {
  const std::string head = "zandrel-trace 1\nrun upload\n0 open\n";
  const struct {
    std::string text;
    int line;  // 0: reads
  } cases[] = {
      {"zandrel-trace 2\nrun upload\n", 1},  {"hello\n", 1},
      {head + "10 rx 02\n12 tx 0g\n", 5},    {head + "10 rx 02\n9 tx 06\n", 5},
      {head + "10 bogus 02\n", 4},           {head + "10 tx\n", 4},
      {head + "10 end fatal\n", 4},          {"zandrel-trace 1\n0 open\n", 2},
      {head + "10 rx 02\nport /dev/x\n", 5}, {head + "10 rx 02\n12 tx 0", 0},  // cut short: the last line is left out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    if (c.line == 0) {
      EXPECT_NO_THROW(trace::ParseTrace(in));
      continue;
    }
    try {
      trace::ParseTrace(in);
      ADD_FAILURE() << "read without complaint";
    } catch (const trace::TraceError& error) {
      EXPECT_EQ(error.Line(), c.line) << error.what();
    }
  }

  const fs::path damaged = dir_ / "damaged.trace";
  std::ofstream(damaged) << head << "10 rx 02\n12 tx 0g\n";
  const Finished decode = testing::Run({kCli, "decode", damaged.string()});
  EXPECT_EQ(decode.exit_code, 255);
  EXPECT_NE(decode.err.find("line 5: \"0g\" is not a byte"), std::string::npos) << Show(decode);
  const Finished sim = testing::Run({SimProcess::Program(), "--replay", damaged.string()});
  EXPECT_EQ(sim.exit_code, 2);
  EXPECT_NE(sim.err.find("line 5:"), std::string::npos) << Show(sim);
}

// Names that are not UTF-8 (an image named in Latin-1 on Linux, its port too) reach the
// trace as they are; decode --json gives valid JSON with U+FFFD in their place, the text
// report keeps them, and the replay reads the trace.
TEST_F(TraceRun, NamesNotInUtf8DecodeToValidJson) {
  const std::string latin1 = "caf\xe9";
  const std::string image = (dir_ / (latin1 + ".hdf")).string();
  sim::SaveImage(image, sim::MakeImage(kContent, 3));
  auto sim = StartSim(latin1, {"--image", image});
  const std::string port = (dir_ / latin1 / "port").string();
  const Finished run = testing::Run(
      {kCli, "upload", "--yes", "-q", "--port", port, "--trace", (dir_ / (latin1 + ".trace")).string(), image});
  ASSERT_EQ(run.exit_code, 0) << Show(run);
  SimReport(*sim);

  const fs::path trace = dir_ / (latin1 + ".trace");
  const json d = Decode(trace);
  const auto replaced = [](std::string text) {
    return text.replace(text.find('\xe9'), 1, "\xef\xbf\xbd");  // U+FFFD
  };
  EXPECT_EQ(d["image"], replaced(image));
  EXPECT_EQ(d["port"], replaced(port));
  EXPECT_TRUE(d["steps"]["completion"]);
  const Finished text = testing::Run({kCli, "decode", trace.string()});
  EXPECT_EQ(text.exit_code, 0) << Show(text);
  EXPECT_NE(text.out.find("image " + image), std::string::npos) << Show(text);

  auto replay = StartSim("replay", {"--replay", trace.string()});
  EXPECT_EQ(RunCli("upload", "replay", "replayed.trace").exit_code, 0);
  EXPECT_EQ(SimReport(*replay)["sessions"][0]["outcome"], "ok");
}

// The replayed recorder ends its session when the host closes the port, even in the
// middle of a long recorded pause: here one of an hour, after which the recorded far end
// answered, while the live host gives up after its time-outs.
TEST_F(TraceRun, ReplayEndsWhenTheHostClosesDuringARecordedPause) {
  sim::SaveImage(image_, sim::MakeImage(300, 1));
  std::istringstream kept(ReadText(kFixtures / "refused_twice.trace"));
  std::string line, paused;
  int timed = 0;
  while (std::getline(kept, line)) {
    // From the 30th timed line on (in the request for the header), an hour later.
    if (!line.empty() && line[0] >= '0' && line[0] <= '9' && ++timed >= 30) {
      const std::size_t blank = line.find(' ');
      line = std::to_string(std::stoll(line.substr(0, blank)) + 3'600'000'000) + line.substr(blank);
    }
    paused += line + "\n";
  }
  std::ofstream(dir_ / "paused.trace") << paused;

  auto sim = StartSim("replay", {"--replay", (dir_ / "paused.trace").string()});
  const Finished host = RunCli("upload", "replay", "replayed.trace");
  EXPECT_GT(host.exit_code, 0) << Show(host);
  EXPECT_LT(host.exit_code, 30) << Show(host);
  const testing::SimReport& report = sim->Finish(std::chrono::seconds(60));
  ASSERT_FALSE(report.run.timed_out) << "the simulator still waits out the recorded pause";
  const json session = report.json["sessions"][0];
  EXPECT_EQ(session["outcome"], "host_gone") << session;
  EXPECT_NE(session["detail"].get<std::string>().find("before trace line"), std::string::npos) << session;
}

// A run ended by SIGTERM or SIGHUP writes how it ended (cancelled) and its exit code as
// the trace's last lines, so that its trace is not taken for one cut off.
TEST_F(TraceRun, RunEndedBySignalTracesItsEnd) {
  for (const int signal_number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    auto sim = StartSim("port", {"--image", image_, "--baud", "115200"});
    Child host(CliArgs("upload", "port", "run.trace"));
    for (int i = 0; i < 1000 && ReadText(dir_ / "run.trace").size() < 6000; ++i) usleep(5000);
    kill(host.Pid(), signal_number);
    const Finished run = host.Finish();
    EXPECT_EQ(run.exit_code, 255) << Show(run);
    sim->Finish();

    const std::string text = ReadText(dir_ / "run.trace");
    EXPECT_NE(text.find(" end cancelled\n"), std::string::npos) << text.substr(text.size() - 300);
    EXPECT_TRUE(text.ends_with(" exit 255\n")) << text.substr(text.size() - 300);
    const json d = Decode(dir_ / "run.trace");
    EXPECT_FALSE(d["cut_off"]);
    EXPECT_EQ(d["end"]["result"], "cancelled") << d["end"];
    EXPECT_EQ(d["end"]["exit_code"], 255) << d["end"];
    fs::remove(dir_ / "run.trace");
  }
}

}  // namespace
}  // namespace zandrel::cli
