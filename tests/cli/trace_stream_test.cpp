// decode as a stream, run as a user runs it: the built zandrel-cli on traces written
// here (a good upload of any size made record by record, as the program writes one) and
// on what is not a trace at all (a folder, a device, an endless pipe, lines that never
// end, numbers past any run). Every input ends in a report or an error that names its
// line, and the memory a decode takes does not grow with the trace.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_folder.h"
#include "trace/trace_file.h"

namespace zandrel::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Finished;

const std::string kCli = ZANDREL_CLI_PATH;

std::string Show(const Finished& run) {
  return "exit " + std::to_string(run.exit_code) + "\n--- stdout\n" + run.out.substr(0, 4000) + "--- stderr\n" +
         run.err.substr(0, 4000);
}

// A trace of a good upload as the program writes one: the opening exchange, each block's
// request with its chunks and their ACKs, the completion, the run's end.
class UploadTrace {
 public:
  // An image of `content` bytes whose header states `stated` (the same unless given).
  explicit UploadTrace(std::uint32_t content) : UploadTrace(content, content) {}
  UploadTrace(std::uint32_t content, std::uint32_t stated) {
    text_ = "zandrel-trace 1\nrun upload\nprogram zandrel-cli 1.0.1\nimage made.hdf\n0 open\n";
    Rx("\x02"), Tx("\x06"), Rx("\x40"), Tx("\x06"), Rx("\x03"), Tx("\x06");
    for (const char* b : {"\x02", "\x41", "\x03"}) Tx(b), Rx("\x06");
    Request(2, 0);
    Tx("\x02"), Rx("\x06"), Tx(std::string("\x00\x12", 2)), Rx("\x06"), Tx("\x03"), Rx("\x06");
    Request(18, 2);
    std::string header(18, '\0');
    for (int i = 0; i < 4; ++i) header[14 + i] = static_cast<char>(stated >> (24 - 8 * i));
    Tx("\x02"), Rx("\x06"), Tx(header), Rx("\x06");
    if (stated != content) return;  // the rest as the test wants it
    for (std::uint32_t position = 20; position < content + 20; position += 4096) {
      const std::uint32_t length = std::min<std::uint32_t>(4096, content + 20 - position);
      Tx("\x03"), Rx("\x06");
      Request(length, position);
      Tx("\x02"), Rx("\x06");
      for (std::uint32_t sent = 0; sent < length; sent += 128) {
        Tx(std::string(std::min<std::uint32_t>(128, length - sent), static_cast<char>(position))), Rx("\x06");
      }
    }
    Tx("\x03"), Rx("\x06");
    for (const char* b : {"\x02", "\x43", "\x03"}) Rx(b), Tx("\x06");
    Line("close");
    Line("end finished");
    Line("exit 0");
  }

  const std::string& Text() const { return text_; }
  void Save(const fs::path& path) const { std::ofstream(path, std::ios::binary) << text_; }

 private:
  void Line(const std::string& rest) {
    text_ += std::to_string(us_) + " " + rest + "\n";
    us_ += 90;
  }
  void Tx(const std::string& bytes) { Line("tx " + trace::HexBytes(bytes)); }
  void Rx(const std::string& bytes) { Line("rx " + trace::HexBytes(bytes)); }
  void Request(std::uint32_t length, std::uint32_t position) {
    const std::uint8_t frame[8] = {2,
                                   0x42,
                                   static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length),
                                   static_cast<std::uint8_t>(position >> 16),
                                   static_cast<std::uint8_t>(position >> 8),
                                   static_cast<std::uint8_t>(position),
                                   3};
    for (const std::uint8_t b : frame) Rx(std::string(1, static_cast<char>(b))), Tx("\x06");
  }

  std::string text_;
  std::int64_t us_ = 5000;
};

// The peak resident memory, in KiB, of `argv` run to its end with its output thrown away
// (-1 when it failed).
long PeakMemoryKiB(std::vector<std::string> argv) {
  argv.insert(argv.begin(), ZANDREL_PEAK_MEMORY_PATH);
  const Finished run = testing::Run(argv);
  long kib = -1;
  int code = -1;
  if (run.exit_code != 0 || std::sscanf(run.out.c_str(), "%ld %d", &kib, &code) != 2 || code != 0) return -1;
  return kib;
}

class TraceStream : public ::testing::Test {
 protected:
  Finished Decode(const fs::path& trace, bool json = true) {
    std::vector<std::string> args = {kCli, "decode"};
    if (json) args.push_back("--json");
    args.push_back(trace.string());
    return testing::Run(args);
  }
  const testing::TempFolder folder_{"zandrel-trace-stream-test-"};
  const fs::path dir_ = folder_.Path();
};

// A good upload of any size decodes in full from a file and from a pipe alike.
TEST_F(TraceStream, MadeUploadDecodesFromAFileAndAPipe) {
  const UploadTrace made(9000);
  made.Save(dir_ / "made.trace");
  const Finished file = Decode(dir_ / "made.trace");
  ASSERT_EQ(file.exit_code, 0) << Show(file);
  const json d = json::parse(file.out);
  EXPECT_TRUE(d["steps"]["completion"]) << d;
  EXPECT_EQ(d["block_count"], 3);
  ASSERT_EQ(d["blocks"].size(), 3u);
  EXPECT_EQ(d["blocks"][2]["chunks"].size(), 7u);
  EXPECT_EQ(d["end"]["result"], "finished");

  const Finished piped = testing::Run(
      {"/bin/sh", "-c", "cat \"$1\" | \"$2\" decode --json /dev/stdin", "sh", (dir_ / "made.trace").string(), kCli});
  ASSERT_EQ(piped.exit_code, 0) << Show(piped);
  EXPECT_EQ(json::parse(piped.out), d);
}

// A name with bytes that are not UTF-8, DEL and a C1 control (which a terminal may take
// for the start of a command) comes out of --json as valid JSON: U+FFFD for the first,
// escapes for the others.
TEST_F(TraceStream, JsonOfAnyNameIsValid) {
  std::string text = UploadTrace(300).Text();
  text.replace(text.find("image made.hdf"), 14,
               "image a\xe9\x7f\xc2\x9b"
               "2J.hdf");
  std::ofstream(dir_ / "names.trace") << text;
  const Finished run = Decode(dir_ / "names.trace");
  ASSERT_EQ(run.exit_code, 0) << Show(run);
  EXPECT_NE(run.out.find("\"a\xef\xbf\xbd\\u007f\\u009b2J.hdf\""), std::string::npos) << Show(run);
  const json d = json::parse(run.out, nullptr, false);
  ASSERT_FALSE(d.is_discarded()) << Show(run);
  EXPECT_EQ(d["image"],
            "a\xef\xbf\xbd\x7f\xc2\x9b"
            "2J.hdf");
}

// What is not a trace file, or not a trace, is refused with the reason (and the line,
// where there is one), never with a line that is not there; words and lines of any
// length are cut short in the message, and an endless pipe ends at its first line.
TEST_F(TraceStream, NotATraceIsRefusedWithItsReason) {
  fs::create_directory(dir_ / "folder");
  std::ofstream(dir_ / "empty.trace");
  const std::string head = "zandrel-trace 1\nrun upload\n0 open\n";
  std::ofstream(dir_ / "long_word.trace") << head << "10 " << std::string(60000, 'x') << " 02\n";
  std::ofstream(dir_ / "long_line.trace") << head << "10 rx " << std::string(10'000'000, '0') << "\n";
  std::ofstream(dir_ / "long_byte.trace") << head << "10 rx 02 " << std::string(50000, 'f') << "\n";
  const struct {
    std::vector<std::string> args;
    std::string said;  // in standard error
  } cases[] = {
      {{kCli, "decode", (dir_ / "folder").string()}, "folder: a folder, not a trace file"},
      {{kCli, "decode", (dir_ / "missing.trace").string()},
       "missing.trace: cannot be opened: No such file or directory"},
      {{kCli, "decode", "/dev/zero"}, "/dev/zero: not a regular file or a pipe"},
      {{kCli, "decode", (dir_ / "empty.trace").string()}, "empty.trace: the file is empty, not a trace"},
      {{"/bin/sh", "-c", "cat /dev/zero | \"$1\" decode --json /dev/stdin", "sh", kCli},
       "/dev/stdin: line 1: a line longer than any record can be"},
      {{kCli, "decode", (dir_ / "long_word.trace").string()},
       "line 4: unknown kind of line \"xxxxxxxxxxxxxxxxxxxxxxxx...\" (60000 characters)"},
      {{kCli, "decode", (dir_ / "long_byte.trace").string()},
       "line 4: \"ffffffffffffffffffffffff...\" (50000 characters) is not a byte"},
      {{kCli, "decode", (dir_ / "long_line.trace").string()}, "line 4: a line longer than any record can be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Finished run = testing::Run(c.args);
    EXPECT_EQ(run.exit_code, 255) << Show(run);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << Show(run);
    EXPECT_EQ(run.err.find("line 0"), std::string::npos) << Show(run);
    EXPECT_LT(run.err.size(), 300u) << Show(run);
  }
}

// Numbers past what a run can hold are errors at their line, for decode and the
// simulator's replay alike; a header that states more content than an image can hold
// stops the decoding at the header, on the host's side.
TEST_F(TraceStream, NumbersPastAnyRunAreErrorsAtTheirLine) {
  const std::string head = "zandrel-trace 1\nrun upload\n0 open\n10 rx 02\n";
  const std::string cases[] = {
      head + "9223372036854775807 tx 06\n", head + "9000000000000000000 rx 02\n",
      head + "1000000000000001 rx 02\n",    head + "99999999999999999999999 rx 02\n",
      head + "20 exit 99999999999\n",       head + "20 end fatal 4294967297\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::ofstream(dir_ / "numbers.trace", std::ios::trunc) << text;
    const Finished decode = Decode(dir_ / "numbers.trace");
    EXPECT_EQ(decode.exit_code, 255) << Show(decode);
    EXPECT_NE(decode.err.find("numbers.trace: line 5: "), std::string::npos) << Show(decode);
    const Finished sim = testing::Run({testing::SimProcess::Program(), "--replay", (dir_ / "numbers.trace").string()});
    EXPECT_EQ(sim.exit_code, 2) << Show(sim);
    EXPECT_NE(sim.err.find("line 5: "), std::string::npos) << Show(sim);
  }
  // The latest time a trace may hold still reads.
  std::ofstream(dir_ / "latest.trace", std::ios::trunc) << head << trace::kLatestMicros << " rx 02\n";
  EXPECT_EQ(Decode(dir_ / "latest.trace").exit_code, 0);

  for (const std::uint32_t stated : {0x7FFFFFF0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(stated);
    UploadTrace(16, stated).Save(dir_ / "header.trace");
    const Finished run = Decode(dir_ / "header.trace");
    ASSERT_EQ(run.exit_code, 0) << Show(run);
    const json d = json::parse(run.out);
    EXPECT_EQ(d["content_size"], stated);
    EXPECT_EQ(d["stop"]["location"], 25) << d["stop"];
    EXPECT_EQ(d["stop"]["side"], "host") << d["stop"];
    EXPECT_NE(d["stop"]["why"].get<std::string>().find("more content than an image can hold"), std::string::npos);
    EXPECT_TRUE(d["blocks"].empty());
  }
}

// One side that sends far more than a lock-step exchange ever holds on its way, without
// waiting for the other, stops the decoding there (rather than being held in memory).
TEST_F(TraceStream, ASideThatDoesNotWaitStopsTheDecoding) {
  const std::string text = UploadTrace(300).Text();
  const std::string flood = trace::HexBytes(std::string(20000, '\x55'));
  const struct {
    std::string after;  // the line the flood follows, at its time
    std::string time, kind;
    std::string side, why;
  } cases[] = {
      {"0 open\n", "0", "tx", "host", "the host sent more than 16384 bytes without waiting for the far end"},
      {"5000 rx 02\n", "5000", "rx", "far", "the far end sent more than 16384 bytes that the host did not wait for"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string flooded = text;
    const std::size_t at = flooded.find(c.after) + c.after.size();
    flooded.insert(at, c.time + " " + c.kind + " " + flood + "\n");
    std::ofstream(dir_ / "flood.trace", std::ios::trunc) << flooded;
    const Finished run = Decode(dir_ / "flood.trace");
    ASSERT_EQ(run.exit_code, 0) << Show(run);
    const json d = json::parse(run.out);
    EXPECT_EQ(d["stop"]["location"], 1) << d["stop"];
    EXPECT_EQ(d["stop"]["side"], c.side) << d["stop"];
    EXPECT_EQ(d["stop"]["why"], c.why) << d["stop"];
    EXPECT_EQ(d["end"]["result"], "finished");
  }
}

// The memory a decode takes stays that of a block or so: a trace 32 times as long (that
// of an 8 MB image, 2,048 blocks) takes about as much as a short one, as text and as
// JSON. (The sanitizers' own bookkeeping grows with every allocation made, so their
// build does not measure it.)
TEST_F(TraceStream, MemoryDoesNotGrowWithTheTrace) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
  UploadTrace(64 * 4096).Save(dir_ / "short.trace");
  UploadTrace(2048 * 4096).Save(dir_ / "long.trace");
  ASSERT_GT(fs::file_size(dir_ / "long.trace"), 25'000'000u);
  const Finished whole = Decode(dir_ / "long.trace", false);
  ASSERT_EQ(whole.exit_code, 0) << Show(whole);
  EXPECT_NE(whole.out.find("8,388,608 bytes of content: 2048 blocks"), std::string::npos) << Show(whole);
  EXPECT_NE(whole.out.find("\n 2048     83953  4096 at 8384532"), std::string::npos) << Show(whole);
  EXPECT_NE(whole.out.find("Completion: yes."), std::string::npos) << Show(whole);
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {kCli, "decode"};
    if (json) args.push_back("--json");
    args.push_back((dir_ / "short.trace").string());
    const long short_kib = PeakMemoryKiB(args);
    args.back() = (dir_ / "long.trace").string();
    const long long_kib = PeakMemoryKiB(args);
    ASSERT_GT(short_kib, 0);
    ASSERT_GT(long_kib, 0);
    std::printf("decode%s: peak memory %ld KiB for a trace of 64 blocks, %ld KiB for 2,048\n", json ? " --json" : "",
                short_kib, long_kib);
    EXPECT_LT(long_kib, short_kib * 3 / 2) << "short trace: " << short_kib << " KiB, long: " << long_kib << " KiB";
  }
}

// The trace file that cannot be created: the system's reason, and nothing is run.
TEST_F(TraceStream, TraceFileThatCannotBeWrittenSaysWhy) {
  const std::string trace = (dir_ / "no-such-folder" / "run.trace").string();
  const Finished run = testing::Run({kCli, "cable-test", "--yes", "--port", "/dev/null", "--trace", trace});
  EXPECT_EQ(run.exit_code, 255) << Show(run);
  EXPECT_NE(run.err.find("zandrel-cli: cannot write the trace file " + trace + ": No such file or directory."),
            std::string::npos)
      << Show(run);
}

// A run refused before the engine starts (an image shorter than its header) still ends
// its trace: how, and its exit code.
TEST_F(TraceStream, RunRefusedBeforeItStartsEndsItsTrace) {
  std::ofstream(dir_ / "short.hdf") << "abc";
  const fs::path trace = dir_ / "short.trace";
  const Finished run = testing::Run(
      {kCli, "upload", "--yes", "--port", "/dev/null", "--trace", trace.string(), (dir_ / "short.hdf").string()});
  EXPECT_EQ(run.exit_code, 255) << Show(run);
  const Finished decoded = Decode(trace);
  ASSERT_EQ(decoded.exit_code, 0) << Show(decoded);
  const json d = json::parse(decoded.out);
  EXPECT_FALSE(d["cut_off"]) << d;
  EXPECT_EQ(d["end"]["result"], "image-rejected") << d["end"];
  EXPECT_EQ(d["end"]["exit_code"], 255) << d["end"];
}

}  // namespace
}  // namespace zandrel::cli
