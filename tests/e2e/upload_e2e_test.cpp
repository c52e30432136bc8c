/*
 * Uploads generated images through the real engine to the simulated recorder and compares both
 * ends: the simulator's report of the exchange, and the log, boxes and window state in ui_. With a
 * simulator, StartSimulator comes before RunUpload, because it sets the port and image for the
 * run, and FinishSimulator after it, to join the thread and fetch the report. Faults are planted
 * in sim::Config before the start, or from ui_.on_pump while the handler is still busy. Failed
 * steps are told apart by a location number, which the log, the error box and the exit code
 * reflect.
 */
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/exit_code.h"

#include "tests/e2e/e2e_fixture.h"

namespace zandrel::testing {
namespace {

// The requests a clean upload should draw: 2 bytes at 0, 18 at 2, then blocks of up to 4096 bytes
// from position 20. Content 5000 gives block1 with 4096 bytes at 20 and block2 with 904 at 4116.
// Content 0 gives no block, and exactly 4096 gives one, since the strict comparison stops at v =
// 2.
std::vector<sim::RequestRecord> ExpectedRequests(std::uint32_t content) {
  std::vector<sim::RequestRecord> requests = {{"lead", 2, 0}, {"header", 18, 2}};
  for (std::uint32_t v = 1; 4096 * (v - 1) < content; ++v) {
    const std::uint32_t left = content - 4096 * (v - 1);
    requests.push_back({"block" + std::to_string(v), static_cast<std::uint16_t>(std::min<std::uint32_t>(left, 4096)),
                        20 + 4096 * (v - 1)});
  }
  return requests;
}

class UploadTest : public SimulatorTest {};

TEST_F(UploadTest, UploadsEveryImageSizeByteExact) {
  // The sizes sit on the edges of the block arithmetic: no block, a part block, exactly one, one
  // byte over, 4096 plus two whole 128-byte chunks, and 18 blocks whose last starts at 69652,
  // beyond what two position bytes can hold.
  for (std::uint32_t content : {0u, 300u, 4096u, 4097u, 4352u, 70000u}) {
    SCOPED_TRACE(content);
    sim::Config config;
    config.content_size = content;
    config.seed = content + 1;
    StartSimulator(config);
    ui_.log.clear();
    ui_.boxes.clear();
    settings_.debug_level = 1;

    EXPECT_EQ(RunUpload(), std::nullopt);
    const sim::Report report = FinishSimulator();

    ASSERT_EQ(report.sessions.size(), 1u);
    const auto& session = report.sessions[0];
    EXPECT_EQ(report.outcome, sim::Outcome::Ok) << session.detail;
    EXPECT_TRUE(session.image_match) << "first difference at " << session.first_difference;
    EXPECT_TRUE(session.completed);
    // Every byte of the host waited for the recorder's byte before it.
    EXPECT_EQ(session.host_early_bytes, 0u);
    EXPECT_EQ(session.stray_bytes, 0u);
    ASSERT_EQ(session.requests.size(), ExpectedRequests(content).size());
    for (std::size_t i = 0; i < session.requests.size(); ++i) {
      EXPECT_EQ(session.requests[i].length, ExpectedRequests(content)[i].length) << session.requests[i].name;
      EXPECT_EQ(session.requests[i].position, ExpectedRequests(content)[i].position) << session.requests[i].name;
    }

    for (const char* line : {"hdf file opened and passed initial validation.", "Communication with 9200 established.",
                             "Sending header.", "Starting to transfer data.", "Finished transfering data."}) {
      EXPECT_TRUE(ui_.LogHas(line)) << line;
    }
    EXPECT_FALSE(ui_.LogHas("Error.  Read beyond end of file."));
    ASSERT_FALSE(ui_.boxes.empty());
    EXPECT_EQ(ui_.boxes.back().kind, ShownBox::Information);
    EXPECT_TRUE(ui_.boxes.back().text.starts_with("Data transfer finished.\r\n"));
    EXPECT_EQ(ui_.progress_max, engine_.CurrentRun().BlockCount);
    EXPECT_FALSE(ui_.turn_on_shown);
    EXPECT_FALSE(link_.IsOpen());
    EXPECT_FALSE(ui_.main_window_closed) << "level 1 keeps the window open";
    EXPECT_EQ(TimerPeriodDepth(), 0);
  }
}

TEST_F(UploadTest, LogAtLevelZeroHoldsTheStagesOfTheExchange) {
  UploadCleanly(300, 0);
  // The file is 20 bytes longer than the content, 320 for 300. The 300 bytes are less than one
  // 4096 block and split into 128 + 128 + 44, hence 3 final blocks with 44 in the last. The log is
  // compared whole, so a per-byte line at level 0 would fail.
  EXPECT_EQ(ui_.log, (std::vector<std::string>{
                         "FileSize is 320",
                         "Number of 4096 byte blocks is 0.  Remainder is 300",
                         "Number of final 128 byte blocks is 3",
                         "Size of final block is 44 bytes.",
                         "hdf file opened and passed initial validation.",
                         "Content size from hdf header is 300",
                         "",
                         "Now turn on the Humax.  Waiting for initial connection ...",
                         "30 ",
                         "",
                         "",
                         "Communication with 9200 established.",
                         "Sending header.",
                         "Starting to transfer data.",
                         "Finished transfering data.",
                     }));
  EXPECT_TRUE(ui_.main_window_closed);
}

TEST_F(UploadTest, LastBlockLinesAtLevelOne) {
  UploadCleanly(300, 1);
  // The request's length comes as 1, 44; its position as 0, 0, 20.
  const std::vector<std::string> request = {"",
                                            "Waiting for 66 response...",
                                            "[66] ",
                                            "",
                                            "Waiting for 1 response...",
                                            "[1] ",
                                            "BlockSize1 = 1  BlockSize2 = 44",
                                            "",
                                            "Waiting for 44 response...",
                                            "[44] ",
                                            "",
                                            "Waiting for 0 response...",
                                            "[0] ",
                                            "",
                                            "Waiting for 0 response...",
                                            "[0] ",
                                            "",
                                            "Waiting for 20 response...",
                                            "[20] "};
  // Finds the lines only as one unbroken run. The length is read high byte first, 1 * 256 + 44 =
  // 300, and 20 is where the content starts in the file.
  const auto from = std::search(ui_.log.begin(), ui_.log.end(), request.begin(), request.end());
  EXPECT_NE(from, ui_.log.end()) << "the block request's lines in order";
  EXPECT_TRUE(ui_.LogHas("Size of last block is 44"));
}

TEST_F(UploadTest, LevelZeroClosesTheWindowAndLevelOneAllowsASecondUpload) {
  sim::Config config;
  config.content_size = 5000;
  config.sessions = 2;
  StartSimulator(config);

  // Level 1 runs first because level 0 closes the main window at the end. Run passes settings_ to
  // the engine each time, so the later change reaches the second upload.
  settings_.debug_level = 1;
  ASSERT_EQ(RunUpload(), std::nullopt);
  EXPECT_FALSE(ui_.main_window_closed);

  settings_.debug_level = 0;
  ASSERT_EQ(RunUpload(), std::nullopt);
  EXPECT_TRUE(ui_.main_window_closed);

  const sim::Report report = FinishSimulator();
  ASSERT_EQ(report.sessions.size(), 2u);
  EXPECT_TRUE(report.sessions[0].image_match);
  EXPECT_TRUE(report.sessions[1].image_match);
}

TEST_F(UploadTest, DebugModeBoxRaisesLevelZeroToOne) {
  sim::Config config;
  config.content_size = 10;
  StartSimulator(config);
  ui_.debug_mode = true;
  ASSERT_EQ(RunUpload(), std::nullopt);
  FinishSimulator();
  EXPECT_EQ(engine_.DebugLevel(), 1);
  EXPECT_FALSE(ui_.main_window_closed);
  EXPECT_TRUE(ui_.LogHas("Waiting for 2 response..."));
}

TEST_F(UploadTest, DebugCopyEqualsTheImageAfterACleanUpload) {
  UploadCleanly(9000, 3);
  EXPECT_EQ(ReadFile("debug9200.kvl"), ReadFile("image.hdf"));
}

TEST_F(UploadTest, ChunkRefusedOnceIsSentAgain) {
  sim::Config config;
  config.content_size = 5000;
  // Refuses chunk 3 once. Chunks count from 0 in 128-byte steps, so it covers file bytes 404 to
  // 531, and its location is 38 because chunk 0 has 35.
  config.refusals = {{3, 1}};
  StartSimulator(config);
  settings_.debug_level = 3;
  ASSERT_EQ(RunUpload(), std::nullopt);
  const sim::Report report = FinishSimulator();

  EXPECT_TRUE(report.sessions[0].image_match);
  EXPECT_EQ(report.sessions[0].resends, 1u);
  EXPECT_TRUE(report.sessions[0].resends_identical);
  EXPECT_TRUE(ui_.LogHas("Warning.  Wanted [06] got [02] retrying."));
  EXPECT_TRUE(ui_.LogHas("Warning.  Wanted 6 got 2 Halt number 38"));

  // The debug copy holds the refused chunk twice in a row.
  const ByteString image = ReadFile("image.hdf");
  const std::size_t chunk = 20 + 3 * 128;
  // The first part runs through the end of the refused chunk at 532 and the second starts again at
  // 404, making the copy 128 bytes longer than the image.
  ByteString expected = image.substr(0, chunk + 128) + image.substr(chunk);
  EXPECT_EQ(ReadFile("debug9200.kvl"), expected);
}

// One planted fault and the end it must lead to. last_lines is the tail of the log, and its last
// entry must also be the text of the error box.
struct FailureCase {
  const char* name;
  std::uint32_t content;
  std::function<void(sim::Config&)> fault;
  int exit_code;
  std::vector<std::string> last_lines;
};

TEST_F(UploadTest, FailedStepsEndWithTheirLocation) {
  const FailureCase cases[] = {
      {"chunk refused twice",
       5000,
       [](sim::Config& c) {
         // One refusal is answered with a resend; the second ends the run. Chunk 32 is the first
         // of the second block (4096 / 128 = 32), so the content must exceed 4096, and its
         // location is 35 + 41 = 76.
         c.refusals = {{32, 2}};
       },
       76,
       {"Wanted [06] got [2] halting.", "Error location 76.  Wanted [06] got [2] halting."}},
      {"silence after a chunk",
       300,
       [](sim::Config& c) { c.silent_at = "chunk1"; },
       36,
       {"Wanted [06] got [0] halting.", "Error location 36.  Wanted [06] got [0] halting."}},
      {"silence after the announcement",
       300,
       [](sim::Config& c) { c.silent_at = "answer.stx"; },
       4,
       {"", "Error location 4.  Error waiting for 6"}},
      {"a wrong request field",
       300,
       [](sim::Config& c) {
         // The low length byte of a 300-byte block is 300 - 256 = 44; the simulator sends 45.
         c.byte_faults = {{"block1.req.len_lo", 45}};
       },
       29,
       {"Error.  Wanted 44 got 45 Halt number 29", "", "Error location 29.  Error waiting for 44"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Config config;
    config.content_size = c.content;
    c.fault(config);
    StartSimulator(config);
    ui_.log.clear();
    ui_.boxes.clear();

    EXPECT_EQ(RunUpload(), c.exit_code);
    FinishSimulator();
    ASSERT_GE(ui_.log.size(), c.last_lines.size());
    const std::vector<std::string> tail(ui_.log.end() - static_cast<long>(c.last_lines.size()), ui_.log.end());
    EXPECT_EQ(tail, c.last_lines);
    ASSERT_FALSE(ui_.boxes.empty());
    EXPECT_EQ(ui_.boxes.back().kind, ShownBox::Error);
    EXPECT_EQ(ui_.boxes.back().text, c.last_lines.back());
    EXPECT_FALSE(link_.IsOpen());
    EXPECT_EQ(TimerPeriodDepth(), 0);
  }
}

// The far end going away in the middle of the upload (the pty's master closed, as an
// adapter that is pulled): the run ends at once at the location it was at, and the log
// and the error box say that the port was disconnected and the system's reason, not that
// a byte did not come.
TEST_F(UploadTest, APortThatGoesAwayMidUploadEndsAtItsLocationSayingSo) {
  sim::Config config;
  config.content_size = 6 * 4096;
  // Stretches the upload, so that it is still running when the hook sees the progress reach 2.
  config.block_delay = std::chrono::milliseconds(150);
  StartSimulator(config);
  const std::string port = settings_.port;
  bool pulled = false;
  ui_.on_pump = [&] {
    if (!pulled && ui_.progress_position >= 2) {
      // Set first, so that a further pump cannot stop and join a simulator that FinishSimulator
      // has already reset.
      pulled = true;
      sim_->Stop();
      FinishSimulator();  // the master is closed with the simulator
    }
  };
  const auto start = std::chrono::steady_clock::now();
  const std::optional<int> exit_code = RunUpload();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(pulled) << "the upload ended before the port was pulled";
  ASSERT_TRUE(exit_code.has_value());
  ASSERT_FALSE(ui_.log.empty());
  const std::string& last = ui_.log.back();
  int location = -1;
  ASSERT_EQ(std::sscanf(last.c_str(), "Error location %d.", &location), 1) << last;
  EXPECT_GT(location, 1) << "ended before the exchange had begun";
  EXPECT_EQ(ExitCodeForLocation(location), *exit_code);
  // The reason is the failing read's: EIO, or the end of file of a tty that hung up.
  const std::string head = "Error location " + std::to_string(location) + ".  " + port + " was disconnected (";
  EXPECT_TRUE(last == head + "Input/output error)" || last == head + "the line hung up)") << last;
  ASSERT_FALSE(ui_.boxes.empty());
  EXPECT_EQ(ui_.boxes.back().kind, ShownBox::Error);
  EXPECT_EQ(ui_.boxes.back().text, last);
  // Told at once, not after the waits for a byte have run out.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_FALSE(link_.IsOpen());
}

TEST_F(UploadTest, CancelWhileWaitingForTheConnectionEndsWithLocationOne) {
  sim::Config config;
  config.content_size = 300;
  // Keeps the engine waiting, so the cancel arrives from inside the wait rather than before the
  // run.
  config.announce = false;
  StartSimulator(config);
  ui_.on_pump = [this] {
    if (ui_.turn_on_shown) engine_.CancelRequested();
  };
  EXPECT_EQ(RunUpload(), 1);
  FinishSimulator();
  EXPECT_FALSE(link_.IsOpen());
}

TEST_F(UploadTest, ASilentRecorderEndsAtLocationOneAfterTheLongWait) {
  sim::Config config;
  config.content_size = 300;
  config.announce = false;
  StartSimulator(config);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunUpload(), 1);
  const auto waited = std::chrono::steady_clock::now() - start;
  FinishSimulator();
  // The log counts down from 30 to 1, so a full wait takes close to 30 seconds; the bound leaves
  // one second of slack.
  EXPECT_GE(waited, std::chrono::seconds(29));
  EXPECT_EQ(ui_.log.back(), "Error location 1.  Error waiting for 2");
  EXPECT_TRUE(ui_.LogHas("1 "));
}

TEST_F(UploadTest, AnImageThatShrinksDuringTheUploadIsAFailedStep) {
  sim::Config config;
  config.content_size = 140000;
  StartSimulator(config);
  bool truncated = false;
  ui_.on_pump = [&] {
    if (!truncated && ui_.progress_position == 2) {
      // Leaves the 20 bytes before the content and one block, 4116 in all. Only the engine's file
      // shrinks; the simulator's expected image is separate.
      std::filesystem::resize_file("image.hdf", 20 + 4096);
      truncated = true;
    }
  };
  const std::optional<int> code = RunUpload();
  FinishSimulator();
  // The image is read ahead, so the end is met at whichever chunk first needs bytes
  // beyond what was already read; that chunk's location is the report's.
  ASSERT_TRUE(code.has_value());
  ASSERT_GE(ui_.log.size(), 2u);
  EXPECT_EQ(ui_.log[ui_.log.size() - 2], "Error.  Read beyond end of file.");
  int location = 0;
  ASSERT_EQ(std::sscanf(ui_.log.back().c_str(), "Error location %d.", &location), 1) << ui_.log.back();
  EXPECT_EQ(ui_.log.back(), "Error location " + std::to_string(location) + ".  Error.  Read beyond end of file.");
  // Each block takes 41 locations from 26 on: 9 for its request, then 32 for its chunks. Location
  // 76 gives 50 % 41 = 9, the first chunk of the second block; 67 gives 0, a request.
  EXPECT_GE((location - 26) % 41, 9) << "a chunk's location, not a request's";
  // With 35 blocks a location can go far past 255, so it must be mapped before it is compared with
  // the exit code.
  EXPECT_EQ(*code, ExitCodeForLocation(location));
  ASSERT_FALSE(ui_.boxes.empty());
  EXPECT_EQ(ui_.boxes.back().kind, ShownBox::Error);
  EXPECT_EQ(ui_.boxes.back().text, ui_.log.back());
}

TEST_F(UploadTest, AWrongImageDoesNotStopLaterRunsAndNestedClicksAreRefused) {
  WriteFile("bad.hdf", MakeImage(100, {}, 1, 2));
  settings_.image = "bad.hdf";
  settings_.port = "/dev/null-not-a-port";
  ASSERT_EQ(RunUpload(), std::nullopt);
  // The stop left by the refused image must not carry over: the next upload has to run although it
  // was set.
  EXPECT_TRUE(engine_.StopRequested());
  EXPECT_EQ(TimerPeriodDepth(), 0);

  sim::Config config;
  config.content_size = 300;
  StartSimulator(config);
  int nested = 0;
  ui_.on_pump = [&] {
    // True once, on the 51st pump. The count rises before the clicks, so a pump during them cannot
    // click again. The handlers are called directly because Run would configure the engine in the
    // middle of the upload.
    if (nested++ == 50) {
      engine_.StartButtonClick();
      engine_.CableTestButtonClick();
    }
  };
  EXPECT_EQ(RunUpload(), std::nullopt);
  EXPECT_TRUE(FinishSimulator().Ok());
  EXPECT_EQ(std::count(ui_.log.begin(), ui_.log.end(), "An update or cable test is already running."), 2);
}

TEST_F(UploadTest, PortThatCannotBeOpenedEndsTheUploadEarly) {
  // A good image leaves the port as the thing that fails. The handler then returns instead of
  // ending the process, hence no exit code.
  WriteFile("fw.hdf", MakeImage(300));
  settings_.image = "fw.hdf";
  settings_.port = "/dev/zandrel-no-such-port";
  ASSERT_EQ(RunUpload(), std::nullopt);
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].text, "Unable to open Serial port.  Reason No such file or directory");
  EXPECT_EQ(ui_.log.back(), "Problem opening serial port.  Make sure you have specified the correct port.");
  EXPECT_EQ(TimerPeriodDepth(), 0);
}

}  // namespace
}  // namespace zandrel::testing
