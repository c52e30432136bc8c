#include "tests/engine/engine_fixture.h"

namespace zandrel::testing {
namespace {

// Records the plans the engine hands over as well.
class PlanRecordingFrontEnd : public ScriptedFrontEnd {
 public:
  void ImageChecked(const ImagePlan& plan) override { plans.push_back(plan); }
  std::vector<ImagePlan> plans;
};

class ImageFileTest : public TempDirTest {
 protected:
  PlanRecordingFrontEnd ui_;
  FakePort port_;
  Engine engine_{ui_, port_};
};

struct PlanCase {
  std::int64_t content;
  int blocks_logged, remainder, block_count, final_chunks, final_size;
};

TEST_F(ImageFileTest, WorksOutTheBlockPlanAndKeepsTheHeader) {
  const PlanCase cases[] = {
      {0, 0, 0, 0, 0, 128},  {300, 0, 300, 1, 3, 44},   {4096, 1, 0, 1, 0, 128},
      {4097, 1, 1, 2, 1, 1}, {4352, 1, 256, 2, 2, 128}, {70000, 17, 368, 18, 3, 112},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const ByteString image = MakeImage(c.content);
    WriteFile("fw.hdf", image);
    ui_.log.clear();
    ui_.plans.clear();
    engine_.Configure({.image = "fw.hdf"});
    const std::optional<ImagePlan> plan = engine_.OpenHdfFile();

    EXPECT_FALSE(engine_.StopRequested());
    EXPECT_EQ(engine_.CurrentRun().BlockCount, c.block_count);
    EXPECT_EQ(engine_.CurrentRun().FinalChunkCount, c.final_chunks);
    EXPECT_EQ(engine_.CurrentRun().FinalChunkSize, c.final_size);
    // The same figures as one value, returned and handed to the front end.
    const ImagePlan expected{"fw.hdf", static_cast<std::int32_t>(c.content + 20), c.block_count, c.final_chunks,
                             c.final_size};
    EXPECT_EQ(plan, expected);
    EXPECT_EQ(ui_.plans, std::vector<ImagePlan>{expected});
    EXPECT_EQ(engine_.CurrentRun().HdfFileSize, expected.size);
    EXPECT_EQ(engine_.CurrentRun().DataBuffer, image.substr(2, 18));
    const std::string size = std::to_string(c.content + 20);
    EXPECT_EQ(ui_.log, (std::vector<std::string>{
                           "FileSize is " + size,
                           "Number of 4096 byte blocks is " + std::to_string(c.blocks_logged) + ".  Remainder is " +
                               std::to_string(c.remainder),
                           "Number of final 128 byte blocks is " + std::to_string(c.final_chunks),
                           "Size of final block is " + std::to_string(c.final_size) + " bytes.",
                           "hdf file opened and passed initial validation.",
                           "Content size from hdf header is " + std::to_string(c.content),
                       }));
    EXPECT_TRUE(ui_.boxes.empty());
    EXPECT_FALSE(engine_.DebugCopyOpen());
  }
}

// The plan alone, for any size: whole blocks and a short last one, and the negative
// figures of a file shorter than the bytes before its content.
TEST(PlanImage, CutsTheContentIntoBlocksAndChunks) {
  const ImagePlan cases[] = {
      {"", 20, 0, 0, 128},   {"", 320, 1, 3, 44}, {"", 4116, 1, 0, 128}, {"", 4117, 2, 1, 1},
      {"", 4372, 2, 2, 128}, {"", 10, 0, 1, -10}, {"", 0, 0, 1, -20},    {"", 2147483647, 524288, 32, 107},
  };
  for (const ImagePlan& expected : cases) EXPECT_EQ(PlanImage(expected.size), expected) << expected.size;
}

TEST_F(ImageFileTest, ShortFileLogsNegativeFiguresThenFailsItsChecks) {
  // Ten bytes with wrong leading bytes: the leading-bytes check fails.
  WriteFile("short.hdf", ByteString("\x01\x02"
                                    "abcdefgh",
                                    10));
  engine_.Configure({.image = "short.hdf"});
  EXPECT_EQ(engine_.OpenHdfFile(), std::nullopt);
  EXPECT_TRUE(ui_.plans.empty());
  EXPECT_EQ(ui_.log,
            (std::vector<std::string>{"FileSize is 10", "Number of 4096 byte blocks is 0.  Remainder is -10",
                                      "Number of final 128 byte blocks is 1", "Size of final block is -10 bytes.",
                                      "File does not appear to be a valid hdf file.  First two bytes are 1 2"}));
  EXPECT_TRUE(engine_.StopRequested());

  // With the right leading bytes, reading the header runs off the end: an I/O error.
  WriteFile("short.hdf", ByteString("\x00\x12"
                                    "abcdefgh",
                                    10));
  EXPECT_THROW(engine_.OpenHdfFile(), EInOutError);
  // Shorter than the leading pair.
  WriteFile("short.hdf", ByteString("\x00", 1));
  EXPECT_THROW(engine_.OpenHdfFile(), EInOutError);
}

TEST_F(ImageFileTest, WrongLeadingBytesAreReportedAndStopTheRun) {
  WriteFile("fw.hdf", MakeImage(100, {}, 0, 17));
  engine_.Configure({.image = "fw.hdf", .debug_level = 3});
  engine_.OpenHdfFile();
  const std::string text = "File does not appear to be a valid hdf file.  First two bytes are 0 17";
  EXPECT_EQ(ui_.log.back(), text);
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].kind, ShownBox::Plain);
  EXPECT_EQ(ui_.boxes[0].text, text);
  EXPECT_TRUE(engine_.StopRequested());
  EXPECT_TRUE(engine_.HdfFileOpen());
  EXPECT_FALSE(std::filesystem::exists("debug9200.kvl"));
}

TEST_F(ImageFileTest, SizeMismatchEndsWithCodeZero) {
  WriteFile("fw.hdf", MakeImage(999, 1000));
  engine_.Configure({.image = "fw.hdf"});
  try {
    engine_.OpenHdfFile();
    ADD_FAILURE() << "OpenHdfFile returned";
  } catch (const ProcessEnded& end) {
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_EQ(end.reason, EndReason::ImageRejected);
  }
  EXPECT_EQ(ui_.log.back(), "Content size from hdf header is 1000");
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].text, "Error.  File size mismatch.");
}

// Whether names that differ only in case name the same file here (Windows, macOS).
bool FileNamesIgnoreCase() {
  WriteFile("Case-Probe", "");
  const bool same = std::filesystem::exists("case-probe");
  std::filesystem::remove("Case-Probe");
  return same;
}

TEST_F(ImageFileTest, ResolvesTheNameAsTheUserMeantIt) {
  struct Case {
    std::vector<const char*> on_disk;
    const char* chosen;
    const char* used;         // nullptr: not found
    const char* used_nocase;  // where names ignore case, "fw.hdf" also finds "fw.HDF"
  };
  const Case cases[] = {
      {{"fw.hdf"}, "fw", "fw.hdf", "fw.hdf"},
      {{"fw.HDF"}, "fw", "fw.HDF", "fw.hdf"},
      {{"fw", "fw.hdf"}, "fw", "fw", "fw"},
      {{"fw.hdf.hdf"}, "fw.hdf", nullptr, nullptr},
      {{"fw.HDF.hdf"}, "fw.HDF", "fw.HDF.hdf", "fw.HDF.hdf"},
      {{"fw.HDF.HDF"}, "fw.HDF", "fw.HDF.HDF", "fw.HDF.hdf"},
      {{".hdf.hdf"}, ".hdf", ".hdf.hdf", ".hdf.hdf"},
      {{"a.hdf"}, "a", "a.hdf", "a.hdf"},
      {{}, "missing", nullptr, nullptr},
  };
  const bool nocase = FileNamesIgnoreCase();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    const char* used = nocase ? c.used_nocase : c.used;
    for (const auto& entry : std::filesystem::directory_iterator(".")) std::filesystem::remove(entry);
    for (const char* name : c.on_disk) WriteFile(name, MakeImage(10));
    ui_.boxes.clear();
    // An engine per case: it closes the image as it goes, so that the next case can
    // clear the folder (Windows does not delete a file that is still open).
    Engine engine{ui_, port_};
    engine.Configure({.image = c.chosen});
    if (used) {
      engine.OpenHdfFile();
      EXPECT_EQ(engine.HdfFileName(), used);
      EXPECT_TRUE(ui_.boxes.empty());
    } else {
      try {
        engine.OpenHdfFile();
        ADD_FAILURE() << "OpenHdfFile returned";
      } catch (const ProcessEnded& end) {
        EXPECT_EQ(end.exit_code, 0);
      }
      ASSERT_EQ(ui_.boxes.size(), 1u);
      EXPECT_EQ(ui_.boxes[0].text, std::string("Software file: ") + c.chosen + " not found.");
      EXPECT_EQ(engine.HdfFileName(), c.chosen);
    }
  }
}

TEST_F(ImageFileTest, AFolderIsRefusedBeforeItIsOpened) {
  std::filesystem::create_directory("dir.hdf");
  std::filesystem::create_directory("plain");
  for (const char* name : {"dir.hdf", "plain"}) {
    SCOPED_TRACE(name);
    engine_.Configure({.image = name});
    try {
      engine_.OpenHdfFile();
      ADD_FAILURE() << "OpenHdfFile returned";
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.what(), "I/O error: cannot open " + std::string(name) + ": it is a directory, not a regular file");
    }
    EXPECT_FALSE(engine_.HdfFileOpen());
    EXPECT_TRUE(ui_.log.empty());
  }
}

// Sizes beyond what the block plan's signed 32-bit arithmetic holds are refused before
// anything is logged; the largest size that fits keeps the usual figures. Sparse files,
// so nothing is written to disk.
TEST_F(ImageFileTest, ImagesOfTwoGibibytesAndMoreAreRefusedBeforeTheBlockPlan) {
  struct Case {
    std::uintmax_t file_size;
    std::uint32_t stated;
    bool accepted;
  };
  const Case cases[] = {
      {(std::uintmax_t{1} << 32) + 120, 100, false},
      {(std::uintmax_t{1} << 31) + 20, 0x80000000u, false},
      {std::uintmax_t{1} << 31, 0x7FFFFFECu, false},
      {(std::uintmax_t{1} << 31) - 1, 0x7FFFFFEBu, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_size);
    WriteFile("big.hdf", MakeImage(0, c.stated));
    std::filesystem::resize_file("big.hdf", c.file_size);
    ui_.log.clear();
    ui_.boxes.clear();
    engine_.Configure({.image = "big.hdf"});
    if (c.accepted) {
      engine_.OpenHdfFile();
      EXPECT_FALSE(engine_.StopRequested());
      EXPECT_EQ(engine_.CurrentRun().HdfFileSize, 2147483647);
      EXPECT_EQ(engine_.CurrentRun().BlockCount, 524288);
      EXPECT_EQ(ui_.log.front(), "FileSize is 2147483647");
      EXPECT_TRUE(ui_.boxes.empty());
      continue;
    }
    try {
      engine_.OpenHdfFile();
      ADD_FAILURE() << "OpenHdfFile returned";
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.what(), "Software file: big.hdf is " + std::to_string(c.file_size) +
                              " bytes, larger than an image can be (at most 2147483647 bytes).");
    } catch (const ProcessEnded&) {
      ADD_FAILURE() << "ended the process instead of refusing the file";
    }
    EXPECT_TRUE(ui_.log.empty());
    EXPECT_TRUE(ui_.boxes.empty());
  }
}

TEST_F(ImageFileTest, DebugCopyStartsWithTheLeadingPairAtLevelThree) {
  WriteFile("fw.hdf", MakeImage(300));
  WriteFile("debug9200.kvl", "old contents that must go");
  engine_.Configure({.image = "fw.hdf", .debug_level = 3});
  engine_.OpenHdfFile();
  engine_.CloseDebugCopy();
  EXPECT_EQ(ReadFile("debug9200.kvl"), ByteString("\x00\x12", 2));
}

}  // namespace
}  // namespace zandrel::testing
