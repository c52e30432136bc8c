// A fuzz run over the programs that read traces: real traces (tests/cli/traces and its
// corpus/, made by zandrel-cli against zandrel-sim: good, failed, cut off, far end gone,
// cable tests, names in Greek and Latin-1) changed at random by a mutator of our own,
// then given to `zandrel-cli decode`, `decode --json` and `zandrel-sim --replay` with a
// host that sends what the trace's host sent. Every input must end in a report (valid
// JSON for --json) or in an error that names its line; never a crash, a hang or a
// sanitizer's report (which ends the program with SIGABRT in the sanitizer build).
//
// Settings (environment): ZANDREL_FUZZ_SECONDS, how long to run (60); ZANDREL_FUZZ_SEED,
// the mutator's seed (else one from the clock, printed). An input that fails is kept in
// ZANDREL_FUZZ_FAILURES (a folder of the build) with the seed in its name.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/text.h"
#include "tests/support/child_process.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_folder.h"
#include "trace/trace_file.h"

namespace zandrel::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::Finished;

const std::string kCli = ZANDREL_CLI_PATH;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at + 1));
    at = end + 1;
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

// Changes a trace in the ways a damaged file, a careless edit or a hostile one would:
// bytes, words, numbers at the edges of their types, lines removed, repeated, swapped or
// taken from another trace, pauses stretched, lines made long, the file cut short.
class Mutator {
 public:
  Mutator(std::uint64_t seed, std::vector<std::string> corpus) : random_(seed), corpus_(std::move(corpus)) {}

  std::string Next() {
    std::string text = corpus_[Below(corpus_.size())];
    const std::size_t changes = 1 + Below(3);
    for (std::size_t i = 0; i < changes; ++i) text = Change(text);
    return text;
  }

 private:
  std::size_t Below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[Below(items.size())];
  }

  // The blank-separated words of a line (its newline kept on the last).
  static std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at <= line.size()) {
      const std::size_t end = line.find(' ', at);
      words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return words;
  }
  static std::string Unwords(const std::vector<std::string>& words) {
    std::string line;
    for (std::size_t i = 0; i < words.size(); ++i) line += (i ? " " : "") + words[i];
    return line;
  }

  std::string Change(const std::string& text) {
    std::vector<std::string> lines = Lines(text);
    if (lines.empty()) return text;
    const std::size_t at = Below(lines.size());
    std::string& line = lines[at];
    static const std::vector<std::string> kNumbers = {"0",
                                                      "-1",
                                                      "1",
                                                      "2147483647",
                                                      "2147483648",
                                                      "-2147483648",
                                                      "4294967295",
                                                      "4294967296",
                                                      "9223372036854775807",
                                                      "9223372036854775808",
                                                      "-9223372036854775808",
                                                      "9000000000000000000",
                                                      "1000000000000000",
                                                      "1000000000000001",
                                                      "999999999999999",
                                                      "3600000000",
                                                      "99999999999999999999999999",
                                                      "1e9",
                                                      "0x10",
                                                      "+5",
                                                      "007"};
    static const std::vector<std::string> kBytes = {"00", "02", "03", "06", "12", "14",  "40", "41", "42",
                                                    "43", "7f", "80", "ff", "0",  "000", "g0", "FF"};
    static const std::vector<std::string> kWords = {"open",   "tx",         "rx",  "lost",  "error",    "end",
                                                    "close",  "exit",       "run", "fatal", "finished", "cancelled",
                                                    "upload", "cable-test", "#",   ""};
    static const std::vector<std::string> kJunk = {"\xe9", "\xff\xfe", "\xc2\x9b", "\x1b[2J",      std::string(1, '\0'),
                                                   "\r",   "\t",       "\xce\xb5", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                                   " "};
    switch (Below(14)) {
      case 0:  // a byte changed
        if (!line.empty()) line[Below(line.size())] = static_cast<char>(Below(256));
        break;
      case 1:
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 2:
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
        break;
      case 3:
        std::swap(line, lines[Below(lines.size())]);
        break;
      case 4: {  // a line of another trace
        const std::vector<std::string> other = Lines(Pick(corpus_));
        if (!other.empty()) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), Pick(other));
        break;
      }
      case 5: {  // a number at an edge
        std::vector<std::string> words = Words(line);
        words[Below(words.size())] = Pick(kNumbers) + (line.ends_with('\n') && words.size() == 1 ? "\n" : "");
        line = Unwords(words);
        if (!line.ends_with('\n')) line += "\n";
        break;
      }
      case 6: {  // a byte of a tx or rx line
        std::vector<std::string> words = Words(line);
        if (words.size() > 2) words[2 + Below(words.size() - 2)] = Pick(kBytes);
        line = Unwords(words);
        if (!line.ends_with('\n')) line += "\n";
        break;
      }
      case 7: {  // another kind or head word
        std::vector<std::string> words = Words(line);
        words[Below(std::min<std::size_t>(words.size(), 2))] = Pick(kWords);
        line = Unwords(words);
        if (!line.ends_with('\n')) line += "\n";
        break;
      }
      case 8:  // cut short
        return Joined(lines).substr(0, Below(text.size() + 1));
      case 9:  // bytes that are not text, or not UTF-8
        line.insert(Below(line.size() + 1), Pick(kJunk));
        break;
      case 10: {  // the header's content size (the host's 18-byte line)
        for (std::string& l : lines) {
          std::vector<std::string> words = Words(l);
          if (words.size() == 20 && words[1] == "tx") {
            static const std::vector<std::string> kSizes[] = {{"7f", "ff", "ff", "f0"}, {"ff", "ff", "ff", "ff"},
                                                              {"00", "00", "00", "00"}, {"00", "00", "00", "01"},
                                                              {"7f", "ff", "ff", "eb"}, {"00", "10", "00", "00"}};
            const auto& size = kSizes[Below(6)];
            for (int i = 0; i < 4; ++i) words[16 + i] = size[i];
            l = Unwords(words) + "\n";
            break;
          }
        }
        break;
      }
      case 11: {  // a pause stretched: every later time moved on
        const long long gap = Pick(std::vector<long long>{1'000'000, 3'600'000'000, 999'999'000'000'000});
        for (std::size_t i = at; i < lines.size(); ++i) {
          std::vector<std::string> words = Words(lines[i]);
          long long time = 0;
          const auto [end, error] = std::from_chars(words[0].data(), words[0].data() + words[0].size(), time);
          if (error == std::errc() && end == words[0].data() + words[0].size()) {
            // Past the type's end, a number too long for it.
            words[0] =
                time <= std::numeric_limits<long long>::max() - gap ? std::to_string(time + gap) : words[0] + "0";
            lines[i] = Unwords(words);
          }
        }
        break;
      }
      case 12: {  // a long line: a word repeated
        std::vector<std::string> words = Words(line);
        const std::string word = Pick(words);
        std::string repeated;
        const std::size_t times = Pick(std::vector<std::size_t>{100, 5000, 30000});
        for (std::size_t i = 0; i < times; ++i) repeated += (i ? " " : "") + (word.empty() ? "ff" : word);
        words.push_back(repeated);
        line = Unwords(words);
        if (!line.ends_with('\n')) line += "\n";
        break;
      }
      case 13:  // the newline of a line lost (two lines as one)
        if (line.ends_with('\n')) line.pop_back();
        break;
    }
    return Joined(lines);
  }

  std::mt19937_64 random_;
  std::vector<std::string> corpus_;
};

// An error that names its line (or says the file is empty), after the program's name
// where the program puts it first.
bool LineError(std::string err, const std::string& path) {
  static const std::regex kLine("^: line [0-9]+: [^\\n]*\\n$");
  if (err.starts_with(kErrorPrefix)) err.erase(0, std::string_view(kErrorPrefix).size());
  if (!err.starts_with(path)) return false;
  const std::string rest = err.substr(path.size());
  return std::regex_match(rest, kLine) || rest == ": the file is empty, not a trace\n";
}

// A report of a sanitizer, should one not end the program.
bool SanitizerSpoke(const std::string& err) {
  return err.find("runtime error:") != std::string::npos || err.find("Sanitizer") != std::string::npos;
}

class TraceFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* seconds = std::getenv("ZANDREL_FUZZ_SECONDS")) seconds_ = std::atoi(seconds);
    if (const char* seed = std::getenv("ZANDREL_FUZZ_SEED")) {
      seed_ = std::strtoull(seed, nullptr, 10);
    } else {
      seed_ = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    }
    std::printf("fuzz: seed %llu (ZANDREL_FUZZ_SEED), %d s (ZANDREL_FUZZ_SECONDS)\n",
                static_cast<unsigned long long>(seed_), seconds_);
  }

  // Keeps an input that failed, for a run of its own.
  void Keep(const std::string& text, const std::string& what) {
    const fs::path folder = ZANDREL_FUZZ_FAILURES;
    fs::create_directories(folder);
    const fs::path kept = folder / ("seed" + std::to_string(seed_) + "-" + std::to_string(failures_) + ".trace");
    std::ofstream(kept, std::ios::binary) << text;
    ADD_FAILURE() << what << "\n  the input is kept in " << kept;
    ++failures_;
  }

  void Decode(const std::string& text, bool json) {
    std::vector<std::string> args = {kCli, "decode"};
    if (json) args.push_back("--json");
    args.push_back(input_.string());
    testing::Child child(args);
    const Finished run = child.Finish(std::chrono::seconds(60));
    const std::string said = std::string(json ? "decode --json" : "decode") + ": exit " +
                             std::to_string(run.exit_code) + (run.timed_out ? " (hung)" : "") + "\n" +
                             run.err.substr(0, 2000);
    if (run.timed_out || SanitizerSpoke(run.err)) return Keep(text, said);
    if (run.exit_code == 0) {
      if (json && nlohmann::json::parse(run.out, nullptr, false).is_discarded())
        return Keep(text, said + "\nnot valid JSON: " + run.out.substr(0, 2000));
      return;
    }
    if (run.exit_code != 255 || !LineError(run.err, input_.string())) return Keep(text, said);
  }

  // The simulator plays the trace's far end to a host that sends all the trace's host
  // sent at once, reads a moment, and closes the port.
  void Replay(const std::string& text) {
    std::string host_sent;
    bool parses = true;
    try {
      std::istringstream in(text);
      const trace::Trace parsed = trace::ParseTrace(in);
      std::string sent;
      for (const trace::Record& record : parsed.records) {
        if (record.kind == trace::Kind::Error || record.kind == trace::Kind::End) break;
        if (record.kind == trace::Kind::Sent) sent += record.bytes;
      }
      host_sent = sent.substr(0, 64 * 1024);
    } catch (const trace::TraceError&) {
      parses = false;
    }
    const fs::path folder = dir_ / "sim";
    fs::create_directories(folder);
    testing::SimProcess sim(
        folder, {"--replay", input_.string(), "--open-timeout", "10", "--reply-timeout", "500", "--leave-timeout", "2"},
        std::chrono::seconds(parses ? 20 : 0));
    if (parses && sim.Ready()) {
      const int fd = open(sim.Port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      if (fd >= 0) {
        termios raw{};
        tcgetattr(fd, &raw);
        cfmakeraw(&raw);
        tcsetattr(fd, TCSANOW, &raw);
        const std::string& bytes = host_sent;
        std::size_t written = 0;
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (written < bytes.size() && Clock::now() < until) {
          const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
          if (n > 0) written += static_cast<std::size_t>(n);
          char sink[4096];
          while (read(fd, sink, sizeof sink) > 0) {
          }
          if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        close(fd);
      }
    }
    const testing::SimReport& report = sim.Finish(std::chrono::seconds(60));
    const Finished& run = report.run;
    const std::string said = "zandrel-sim --replay: exit " + std::to_string(run.exit_code) +
                             (run.timed_out ? " (hung)" : "") + "\n" + run.err.substr(0, 2000);
    if (run.timed_out || SanitizerSpoke(run.err)) return Keep(text, said);
    if (!parses) {
      // The same refusal as decode's, after the simulator's name and the file's.
      if (run.exit_code != 2 ||
          !LineError(run.err.substr(std::min(run.err.size(), std::string("zandrel-sim: ").size())), input_.string()))
        Keep(text, said + "\n(the trace does not parse)");
      return;
    }
    if ((run.exit_code != 0 && run.exit_code != 1) || report.json.is_null())
      Keep(text, said + "\nreport: " + report.text.substr(0, 2000));
  }

  std::vector<std::string> Corpus() const {
    std::vector<std::string> corpus;
    for (const fs::path& folder : {fs::path(ZANDREL_TRACE_FIXTURES), fs::path(ZANDREL_TRACE_FIXTURES) / "corpus"}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".trace") corpus.push_back(ReadText(entry.path()));
      }
    }
    return corpus;
  }

  const testing::TempFolder folder_{"zandrel-trace-fuzz-"};
  const fs::path dir_ = folder_.Path();
  const fs::path input_ = dir_ / "input.trace";
  int seconds_ = 60;
  std::uint64_t seed_ = 0;
  int failures_ = 0;
};

TEST_F(TraceFuzz, EveryInputEndsInADecodeOrALineError) {
  const std::vector<std::string> corpus = Corpus();
  ASSERT_GE(corpus.size(), 10u);
  Mutator mutator(seed_, corpus);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds_);
  Clock::duration replaying{};
  int inputs = 0, replays = 0;
  // The corpus as it is first, then changed.
  for (std::size_t i = 0; Clock::now() < end && failures_ < 5; ++i, ++inputs) {
    const std::string text = i < corpus.size() ? corpus[i] : mutator.Next();
    std::ofstream(input_, std::ios::binary | std::ios::trunc) << text;
    Decode(text, false);
    Decode(text, true);
    // A replay takes a moment of real time: a third of the run goes to them.
    if (replaying * 3 < Clock::now() - start) {
      const auto begun = Clock::now();
      Replay(text);
      replaying += Clock::now() - begun;
      ++replays;
    }
  }
  std::printf("fuzz: %d inputs decoded (as text and JSON), %d replayed\n", inputs, replays);
  EXPECT_GT(inputs, static_cast<int>(corpus.size()));
}

}  // namespace
}  // namespace zandrel::cli
