// zandrel-cli as a user or a script runs it: the built program against the built
// simulator, which plays the recorder (or a loop-back plug) on a pseudo-terminal.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/exit_code.h"
#include "cli/port_info.h"
#include "serial/posix_device.h"
#include "serial/posix_port_list.h"
#include "sim/image.h"
#include "tests/support/child_process.h"
#include "tests/support/pty.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace zandrel::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::Child;
using testing::Finished;
using testing::SimProcess;
using testing::SimReport;
using testing::Stream;

const std::string kCli = ZANDREL_CLI_PATH;
// 24 full blocks and one of 1696 bytes.
constexpr std::uint32_t kContent = 100000;

std::string Show(const Finished& run) {
  return "exit " + std::to_string(run.exit_code) + (run.timed_out ? " (timed out)" : "") + "\n--- stdout\n" + run.out +
         "--- stderr\n" + run.err;
}

// Waits for the simulator's end; its report.
const SimReport& Finish(SimProcess& sim) {
  const SimReport& report = sim.Finish();
  EXPECT_FALSE(report.run.timed_out) << report.run.err;
  return report;
}

// What the recorder got in its last session: the whole image, byte for byte, up to the
// completion frame, its last byte acknowledged.
void ExpectWholeImageArrived(const SimReport& report, std::uint32_t content) {
  const nlohmann::json session = report.LastSession();
  EXPECT_EQ(session.value("outcome", ""), "ok") << report.text;
  EXPECT_EQ(session.value("received_size", -1), static_cast<std::int64_t>(content + sim::kImagePrefix)) << report.text;
  EXPECT_EQ(session.value("first_difference", 0), -1) << report.text;
  EXPECT_EQ(session.value("last_step", ""), "done.etx") << report.text;
}

// Waits until the process has taken the signal in, so that the next one of the same kind
// is not merged into it while both are pending.
void WaitUntilTaken(pid_t pid, int signal_number) {
  const unsigned long long bit = 1ULL << (signal_number - 1);
  for (int i = 0; i < 10000; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool pending = false;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) {
        pending = pending || (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
      }
    }
    if (!pending) return;
    usleep(1000);
  }
}

// What a terminal shows of the output: each line as it stands once every carriage return
// has had the rest of the line redrawn ("\r...\033[K"), escape sequences taken out.
std::string WithoutEscapes(const std::string& text) {
  return std::regex_replace(text, std::regex("\033\\[[0-9;]*[A-Za-z]"), "");
}

std::vector<std::string> Pieces(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string piece;
  std::istringstream in(text);
  while (std::getline(in, piece, separator)) pieces.push_back(piece);
  return pieces;
}

std::vector<std::string> ScreenLines(const std::string& output) {
  std::vector<std::string> lines;
  for (const std::string& line : Pieces(WithoutEscapes(output), '\n')) {
    const std::vector<std::string> drawn = Pieces(line, '\r');
    std::string last;
    for (auto it = drawn.rbegin(); it != drawn.rend(); ++it) {
      if (!it->empty()) {
        last = *it;
        break;
      }
    }
    lines.push_back(last);
  }
  return lines;
}

// Every drawing of every line: the pieces between line breaks and carriage returns.
std::vector<std::string> Drawings(const std::string& output) {
  std::vector<std::string> drawings;
  for (const std::string& line : Pieces(WithoutEscapes(output), '\n')) {
    for (const std::string& piece : Pieces(line, '\r')) drawings.push_back(piece);
  }
  return drawings;
}

// The screen's lines joined by blanks, so that a wrapped text reads as one.
std::string Flat(const std::vector<std::string>& lines) {
  std::string flat;
  for (const auto& line : lines) flat += (flat.empty() ? "" : " ") + line;
  return flat;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

class CliRun : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace("zandrel-cli-");
    dir_ = folder_->Path();
  }
  void TearDown() override { folder_.reset(); }

  std::string Image(const std::string& name, sim::Bytes image = sim::MakeImage(kContent, 7)) {
    const std::string path = (dir_ / name).string();
    sim::SaveImage(path, image);
    return path;
  }

  std::optional<testing::TempFolder> folder_;
  fs::path dir_;
};

struct ScreenCase {
  const char* name;
  Stream err;
  int columns;
  std::vector<std::string> options;
};

// What a user sees of an upload: one line per stage, the bar fitted to the terminal (plain
// lines at every tenth without one), the summary, the closing words, and nothing twice.
TEST_F(CliRun, UploadShowsEachStageOnceAndTheSummary) {
  const ScreenCase cases[] = {
      {"terminal, 80 columns", Stream::Terminal, 80, {}},
      {"terminal, 60 columns", Stream::Terminal, 60, {}},
      // Too narrow for the whole countdown line: a shorter one keeps the seconds.
      {"terminal, 40 columns", Stream::Terminal, 40, {}},
      {"terminal, -q", Stream::Terminal, 80, {"-q"}},
      {"pipe", Stream::Pipe, 0, {}},
      {"pipe, -q", Stream::Pipe, 0, {"-q"}},
      {"pipe, -d 1", Stream::Pipe, 0, {"-d", "1"}},
  };
  const std::string summary_text =
      "Sent 100,020 bytes in 0:\\d\\d \\([0-9.]+ (B|KiB|MiB)/s on average\\); no chunk sent again\\.";
  const std::regex summary(summary_text);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool terminal = c.err == Stream::Terminal;
    const bool quiet = !c.options.empty() && c.options[0] == "-q";
    const bool debug = !c.options.empty() && c.options[0] == "-d";
    const std::string image = Image("good.hdf");
    // The recorder takes two seconds to answer: the wait counts down.
    SimProcess sim(dir_, {"--image", image, "--announce-delay", "2200"});
    ASSERT_TRUE(sim.Ready());

    std::vector<std::string> argv = {kCli, "upload", "--port", sim.Port(), image};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    Child cli(argv, Stream::Null, c.err, c.columns);
    const Finished run = cli.Finish();
    EXPECT_EQ(run.exit_code, 0) << Show(run);
    Finish(sim);
    ExpectWholeImageArrived(sim.Report(), kContent);

    // The engine's log, as the window holds it, only when asked for.
    if (debug) {
      EXPECT_TRUE(run.out.starts_with("FileSize is 100020\nNumber of 4096 byte blocks is 24.  Remainder is 1696\n"))
          << run.out;
      EXPECT_NE(run.out.find("Starting to transfer data.\n"), std::string::npos) << run.out;
      EXPECT_TRUE(run.out.ends_with("Finished transfering data.\n")) << run.out;
    } else {
      EXPECT_EQ(run.out, "");
    }

    const std::vector<std::string> screen = ScreenLines(run.err);
    const std::string flat = Flat(screen);
    std::map<std::string, int> seen;
    for (const auto& line : screen) {
      if (!line.empty()) {
        EXPECT_EQ(++seen[line], 1) << "twice: " << line << "\n" << run.err;
      }
      EXPECT_FALSE(std::regex_match(line, std::regex(" *\\d+ *"))) << "a bare number\n" << run.err;
    }
    EXPECT_TRUE(std::regex_search(flat, summary)) << run.err;
    if (quiet) {
      // Quiet keeps what the user must do (switch the recorder off, then on) and the
      // summary.
      EXPECT_TRUE(std::regex_match(flat, std::regex("Please ensure that the Humax is turned off using the switch at "
                                                    "the back Now turn on the Humax using the switch at the back\\. " +
                                                    summary_text)))
          << "more than the instructions and the summary:\n"
          << run.err;
    } else {
      for (const std::string& stage :
           {std::string("Please ensure that the Humax is turned off using the switch at the back"),
            "Image OK: 100,020 bytes, 25 blocks; port " + sim.Port() + " open.",
            std::string("Now turn on the Humax using the switch at the back."),
            std::string(c.columns > 0 && c.columns <= 50 ? "Waiting for recorder... it answered."
                                                         : "Waiting for the recorder to switch on... it answered."),
            std::string("Data transfer finished."), std::string("Good luck!")}) {
        EXPECT_EQ(Count(flat, stage), 1u) << stage << "\n" << run.err;
      }
    }

    if (terminal) {
      // Each drawing stays inside the terminal; the bar and the stage lines drawn in place
      // stay a column short of it, so that they never wrap.
      int bars = 0, countdown = 0;
      for (const auto& drawing : Drawings(run.err)) {
        EXPECT_LE(static_cast<int>(drawing.size()), c.columns) << drawing;
        if (drawing.starts_with("[") || drawing.starts_with("Waiting")) {
          EXPECT_LT(static_cast<int>(drawing.size()), c.columns) << drawing;
        }
        bars += drawing.starts_with("[") && drawing.find("blocks") != std::string::npos;
        countdown += std::regex_match(
            drawing, std::regex(c.columns > 50 ? "Waiting for the recorder to switch on\\.\\.\\. \\d+ s left"
                                               : "Waiting for recorder\\.\\.\\. \\d+ s left"));
      }
      EXPECT_EQ(bars > 0, !quiet) << run.err;
      EXPECT_EQ(countdown >= 2, !quiet) << run.err;
    } else {
      EXPECT_EQ(run.err.find_first_of("\r\033"), std::string::npos) << run.err;
      // A plain line at every tenth of the way, in order, ending at 100%.
      std::vector<int> percents;
      const std::regex step("Sent (\\d+)% \\((\\d+) of 25 blocks\\), .* left");
      for (const auto& line : screen) {
        std::smatch match;
        if (std::regex_match(line, match, step)) percents.push_back(std::stoi(match[1]) / 10);
      }
      const std::vector<int> tenths = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
      const std::vector<int> none;
      EXPECT_EQ(percents, quiet ? none : tenths) << run.err;
    }
    fs::remove(sim.Port());
  }
}

// A terminal made narrower during the transfer gets a bar of its new width at once.
TEST_F(CliRun, BarFollowsTheTerminalsWidth) {
  const std::string image = Image("good.hdf");
  SimProcess sim(dir_, {"--image", image, "--block-delay", "150"});
  ASSERT_TRUE(sim.Ready());
  Child cli({kCli, "upload", "--port", sim.Port(), image}, Stream::Null, Stream::Terminal, 100);
  ASSERT_TRUE(cli.WaitForErr("3/25 blocks", seconds(60))) << cli.ErrSoFar();
  cli.Resize(50);
  const std::size_t resized_at = cli.ErrSoFar().size();
  const Finished run = cli.Finish();
  EXPECT_EQ(run.exit_code, 0) << Show(run);
  std::vector<std::string> before, after;
  for (const auto& drawing : Drawings(run.err.substr(0, resized_at))) {
    if (drawing.starts_with("[")) before.push_back(drawing);
  }
  for (const auto& drawing : Drawings(run.err.substr(resized_at))) {
    if (drawing.starts_with("[")) after.push_back(drawing);
  }
  ASSERT_FALSE(before.empty());
  ASSERT_GE(after.size(), 3u) << resized_at << " of " << run.err.size() << "\n" << run.err;
  EXPECT_GT(before.back().size(), 50u) << before.back();
  // The drawings after the first one or two (drawn before the change was seen) fit.
  for (std::size_t i = 2; i < after.size(); ++i) EXPECT_LT(after[i].size(), 50u) << after[i];
  Finish(sim);
  fs::remove(sim.Port());
}

struct CableCase {
  const char* name;
  std::vector<std::string> options;
  Stream input;
  std::string typed;
  int exit_code;
};

TEST_F(CliRun, CableTestAsksOnTheTerminalAndYesAnswersForScripts) {
  const CableCase cases[] = {
      {"--yes without a terminal", {"--yes"}, Stream::Null, "", 0},
      // A question --yes answers is not asked: -q leaves it out.
      {"-q --yes", {"-q", "--yes"}, Stream::Null, "", 0},
      {"no terminal and no --yes", {}, Stream::Null, "", 255},
      {"Enter on the terminal", {}, Stream::Terminal, "\n", 0},
      {"c on the terminal", {}, Stream::Terminal, "c\n", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimProcess sim(dir_, {"--loopback"});
    ASSERT_TRUE(sim.Ready());
    std::vector<std::string> argv = {kCli, "cable-test", "--port", sim.Port()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());

    Child cli(argv, c.input);
    if (!c.typed.empty()) cli.Type(c.typed);
    const Finished run = cli.Finish();
    EXPECT_EQ(run.exit_code, c.exit_code) << Show(run);
    const bool answered_quietly = c.options.size() == 2;
    EXPECT_EQ(run.err.find("When ready to start the test click on OK") != std::string::npos, !answered_quietly)
        << run.err;
    // On a terminal the question says which keys answer it.
    EXPECT_EQ(Count(run.err, "Press Enter to continue, Ctrl-C to stop"), c.input == Stream::Terminal ? 1u : 0u)
        << run.err;
    // The engine's log only at -d 1 and above.
    EXPECT_EQ(run.out, "");
    if (c.exit_code == 0) {
      EXPECT_NE(run.err.find("The serial port and cable appear to be working."), std::string::npos);
      EXPECT_EQ(Finish(sim).Outcome(), "ok") << sim.Report().text;
    } else {
      // Cancel: the port was never opened, nothing was sent.
      sim.Stop();
      EXPECT_NE(Finish(sim).Outcome(), "ok") << sim.Report().text;
    }
    fs::remove(sim.Port());
  }
}

// On a terminal the reminder to switch the recorder off waits for Enter: "Now turn on"
// never comes in the same instant, and nothing is opened before it.
TEST_F(CliRun, PowerOffReminderWaitsForEnterOnATerminal) {
  const std::string image = Image("good.hdf");
  SimProcess sim(dir_, {"--image", image});
  ASSERT_TRUE(sim.Ready());
  Child cli({kCli, "upload", "--port", sim.Port(), image}, Stream::Terminal, Stream::Terminal, 80);
  ASSERT_TRUE(cli.WaitForErr("Press Enter to continue, Ctrl-C to stop: ", seconds(60))) << cli.ErrSoFar();
  EXPECT_TRUE(cli.ErrSoFar().starts_with("Please ensure that the Humax is turned off using the switch at the back"))
      << cli.ErrSoFar();
  EXPECT_EQ(cli.ErrSoFar().find("Now turn on"), std::string::npos) << cli.ErrSoFar();
  cli.Type("\n");
  const Finished run = cli.Finish();
  EXPECT_EQ(run.exit_code, 0) << Show(run);
  EXPECT_GT(run.err.find("Now turn on the Humax"), run.err.find("Press Enter")) << run.err;
  Finish(sim);
  ExpectWholeImageArrived(sim.Report(), kContent);
  fs::remove(sim.Port());
}

// --log keeps every line of the run, the engine's log included, whatever the level;
// --debug-copy puts the copy of what was sent where it is told, at any level.
TEST_F(CliRun, LogFileAndDebugCopyGoWhereTheyAreTold) {
  const std::string image = Image("good.hdf");
  SimProcess sim(dir_, {"--image", image});
  ASSERT_TRUE(sim.Ready());
  const std::string log = (dir_ / "run.log").string();
  const std::string copy = (dir_ / "sent.kvl").string();
  const bool stray_before = fs::exists("debug9200.kvl");
  const Finished run =
      testing::Run({kCli, "upload", "-q", "--log", log, "--debug-copy", copy, "--port", sim.Port(), image});
  EXPECT_EQ(run.exit_code, 0) << Show(run);
  Finish(sim);
  ExpectWholeImageArrived(sim.Report(), kContent);

  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> logged;
  const std::regex stamped("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}  (.*)");
  for (const std::string& line : Pieces(text.str(), '\n')) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, stamped)) << line;
    logged.push_back(match[1]);
  }
  const auto has = [&](const std::string& line) {
    return std::find(logged.begin(), logged.end(), line) != logged.end();
  };
  // The engine's lines unchanged, the stages, the plain progress lines and the summary.
  for (const char* line :
       {"FileSize is 100020", "Content size from hdf header is 100000",
        "Now turn on the Humax.  Waiting for initial connection ...", "Communication with 9200 established.",
        "Finished transfering data.", "Now turn on the Humax using the switch at the back.",
        "Waiting for the recorder to switch on... it answered.", "Data transfer finished.", "Good luck!"}) {
    EXPECT_TRUE(has(line)) << line << "\n" << text.str();
  }
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& l) {
    return l.starts_with("Sent 100% (25 of 25 blocks)");
  })) << text.str();
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& l) {
    return l.starts_with("Sent 100,020 bytes in ");
  })) << text.str();

  // The copy holds the whole image as it was sent.
  std::ifstream sent(copy, std::ios::binary), original(image, std::ios::binary);
  std::stringstream sent_bytes, original_bytes;
  sent_bytes << sent.rdbuf();
  original_bytes << original.rdbuf();
  EXPECT_EQ(sent_bytes.str().size(), 100020u);
  EXPECT_TRUE(sent_bytes.str() == original_bytes.str());
  EXPECT_EQ(fs::exists("debug9200.kvl"), stray_before);
  fs::remove(sim.Port());
}

TEST(CliText, VersionAndHelp) {
  for (const char* flag : {"--version", "-V"}) {
    const Finished run = testing::Run({kCli, flag});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "zandrel-cli 1.0.1\n") << flag;
  }
  // The exit codes once, in the main help, with examples; not in each command's.
  const Finished help = testing::Run({kCli, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(Count(help.out, "Exit codes:"), 1u) << help.out;
  EXPECT_NE(help.out.find("Examples:\n  zandrel-cli ports\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("  zandrel-cli upload --port /dev/ttyUSB0 firmware.hdf\n"), std::string::npos) << help.out;
  for (const char* command : {"upload", "cable-test", "check", "ports"}) {
    const Finished run = testing::Run({kCli, command, "--help"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out.find("Exit codes:"), std::string::npos) << command << "\n" << run.out;
  }
}

// A wrong command line and the program's own errors, as a user meets them: usage errors
// end with 2 and say where to read more; every error of the program's own is behind its
// name; the engine's texts stand as they are.
TEST_F(CliRun, CommandLineMistakesAndOwnErrorsSayWhatHappened) {
  const std::string image = Image("good.hdf");
  const std::string missing_port = (dir_ / "no-such-port").string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> err;  // each once, in this order; the first line starts it
  } cases[] = {
      {"no command",
       {},
       2,
       {"zandrel-cli: a command is required: upload, cable-test, ports, check or decode\n",
        "(zandrel-cli --help tells more.)\n"}},
      {"mistyped command", {"uplod", image}, 2, {"zandrel-cli: \"uplod\" is not a command; did you mean upload?\n"}},
      {"unknown word",
       {"flash"},
       2,
       {"zandrel-cli: \"flash\" is not a command; the commands are upload, cable-test, ports, check and decode\n"}},
      {"unknown option",
       {"upload", "--bogus", image},
       2,
       {"zandrel-cli: ", "(zandrel-cli upload --help tells more.)\n"}},
      {"no image", {"upload", "-p", missing_port}, 2, {"zandrel-cli: IMAGE is required\n"}},
      {"level out of range", {"upload", "-d", "5", image}, 2, {"zandrel-cli: --debug: Value 5 not in range 0 to 3\n"}},
      {"unknown speed", {"cable-test", "--speed", "fast"}, 2, {"zandrel-cli: --speed: "}},
      {"decode without a trace", {"decode"}, 2, {"zandrel-cli: TRACE is required\n"}},
      // -p is --port: the port named is the one that fails to open.
      {"-p for --port",
       {"upload", "-p", missing_port, image},
       255,
       {"Please ensure", "Unable to open Serial port.  Reason No such file or directory"}},
      {"log that cannot be created",
       {"upload", "--log", "/proc/nope/x.log", "-p", missing_port, image},
       255,
       {"zandrel-cli: cannot write the log file /proc/nope/x.log: No such file or directory.\n"}},
      {"trace that cannot be created",
       {"cable-test", "--trace", "/proc/nope/x.trace", "-p", missing_port},
       255,
       {"zandrel-cli: cannot write the trace file /proc/nope/x.trace: No such file or directory.\n"}},
      {"trace that cannot be read", {"decode", (dir_ / "nothere.txt").string()}, 255, {"zandrel-cli: "}},
      {"check: image missing, the engine's text",
       {"check", (dir_ / "absent.hdf").string()},
       255,
       {"Software file: " + (dir_ / "absent.hdf").string() + " not found.\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kCli};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Finished run = testing::Run(argv);
    EXPECT_EQ(run.exit_code, c.exit_code) << Show(run);
    EXPECT_TRUE(run.err.starts_with(c.err.front())) << run.err;
    std::size_t at = 0;
    for (const std::string& text : c.err) {
      at = run.err.find(text, at);
      ASSERT_NE(at, std::string::npos) << text << "\n" << run.err;
    }
    if (c.exit_code == 2) {
      EXPECT_EQ(run.out, "");
    }
  }

  // The system console is refused before anything is opened, unless --console insists.
  const std::set<std::string> consoles = ActiveConsoles();
  const auto console = std::find_if(consoles.begin(), consoles.end(),
                                    [](const std::string& name) { return fs::exists("/dev/" + name); });
  if (console != consoles.end()) {
    const std::string path = "/dev/" + *console;
    const Finished run = testing::Run({kCli, "upload", "--yes", "--port", path, image});
    EXPECT_EQ(run.exit_code, 255) << Show(run);
    EXPECT_TRUE(run.err.starts_with("zandrel-cli: " + path +
                                    " is the system console, never used: the kernel writes "
                                    "its messages into the same line"))
        << run.err;
    EXPECT_EQ(run.err.find("Please ensure"), std::string::npos) << run.err;
  } else {
    std::cout << "(no active console here to refuse)\n";
  }
}

// The help names its values and fits the terminal it is shown on.
TEST(CliText, HelpNamesItsValuesAndFitsTheTerminal) {
  for (const int columns : {40, 80, 132}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    for (const std::string command : {"", "upload", "cable-test", "ports", "decode"}) {
      // Standard output on the terminal too, as a user's shell has it.
      Child cli({"/bin/sh", "-c", "exec '" + kCli + "' " + command + " --help 1>&2"}, Stream::Null, Stream::Terminal,
                columns);
      const Finished run = cli.Finish();
      EXPECT_EQ(run.exit_code, 0) << Show(run);
      const std::string help = WithoutEscapes(run.err);
      for (const std::string& line : Pieces(help, '\n')) {
        std::string shown = line;
        if (!shown.empty() && shown.back() == '\r') shown.pop_back();
        EXPECT_LE(static_cast<int>(shown.size()), std::min(columns, 100)) << command << ": " << shown;
      }
      EXPECT_EQ(help.find("TEXT"), std::string::npos) << help;
      EXPECT_EQ(help.find("INT"), std::string::npos) << help;
      if (command == "upload" || command == "cable-test") {
        for (const char* named : {"-p,--port PORT", "-d,--debug LEVEL", "--speed SPEED", "--log FILE", "--trace FILE"})
          EXPECT_NE(help.find(named), std::string::npos) << named << "\n" << help;
      }
      if (command.empty()) {
        for (const char* told : {"ZANDREL_EXTRA_PORTS", "  2 ", "  130 "})
          EXPECT_NE(help.find(told), std::string::npos) << told << "\n" << help;
      }
      if (command == "ports") {
        EXPECT_NE(help.find("\"bluetooth\""), std::string::npos) << help;
      }
    }
  }
}

struct CableFaultCase {
  const char* name;
  std::vector<std::string> sim_options;
  Stream err;
  int location;
  std::string verdict;  // a regular expression
};

// A cable test that gets a wrong byte back says so in one line, whatever came after it;
// the wait's many lines of wrong bytes go to the log file.
TEST_F(CliRun, FailedCableTestSaysWhichByteCameBackWrong) {
  // The wait reads on past a wrong byte for the one it wants: where it stopped, when not
  // there, in the numbering of the error location above it.
  const std::string kReadOn =
      "(; the test read on past it and stopped at byte (\\d+))?; check the cable and the loop-back plug\\.";
  const CableFaultCase cases[] = {
      {"byte 20 changed, terminal",
       {"--corrupt-byte", "20"},
       Stream::Terminal,
       20,
       "byte 20 of 273 \\(error location 20\\) came back as (\\d+) instead of (\\d+)" + kReadOn},
      {"byte 100 changed, pipe",
       {"--corrupt-byte", "100"},
       Stream::Pipe,
       100,
       "byte 100 of 273 \\(error location 100\\) came back as (\\d+) instead of (\\d+)" + kReadOn},
      {"last byte lost, pipe",
       {"--drop-byte", "273"},
       Stream::Pipe,
       273,
       "byte 273 of 273 \\(error location 273\\) did not come back()()()(); check the cable and the loop-back plug\\."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"--loopback"};
    options.insert(options.end(), c.sim_options.begin(), c.sim_options.end());
    SimProcess sim(dir_, options);
    ASSERT_TRUE(sim.Ready());
    const std::string log = (dir_ / "cable.log").string();
    fs::remove(log);
    Child cli({kCli, "cable-test", "--yes", "--log", log, "--port", sim.Port()}, Stream::Null, c.err);
    const Finished run = cli.Finish();
    // The wait reads on past a wrong byte for the one it wants, so the run fails there or
    // further on.
    EXPECT_GE(run.exit_code, ExitCodeForLocation(c.location)) << Show(run);
    const std::string flat = Flat(ScreenLines(run.err));
    std::smatch verdict;
    ASSERT_TRUE(std::regex_search(flat, verdict, std::regex(c.verdict))) << run.err;
    EXPECT_EQ(Count(flat, "check the cable"), 1u) << run.err;
    EXPECT_EQ(Count(flat, "Error location "), 1u) << run.err;
    EXPECT_EQ(run.err.find("Wanted"), std::string::npos) << run.err;
    // The engine's error location is the byte the line names as the one it stopped at.
    std::smatch error;
    ASSERT_TRUE(std::regex_search(flat, error, std::regex("Error location (\\d+)\\.  Error waiting for \\d+")))
        << run.err;
    const int stopped = verdict[4].length() > 0 ? std::stoi(verdict[4]) : c.location;
    EXPECT_EQ(std::stoi(error[1]), stopped) << run.err;
    EXPECT_EQ(run.exit_code, ExitCodeForLocation(stopped)) << Show(run);
    EXPECT_EQ(run.out, "");

    // The log file keeps every line of the wait, each stamped, and the verdict.
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string logged = text.str();
    for (const std::string& line : Pieces(logged, '\n')) {
      EXPECT_TRUE(std::regex_match(line, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}  .*"))) << line;
    }
    EXPECT_NE(logged.find("  Sending 256 bytes\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find(verdict[0].str()), std::string::npos) << logged;
    if (verdict[1].matched && !verdict[1].str().empty()) {
      EXPECT_NE(verdict[1], verdict[2]);
      // The first wrong byte the wait logged is the one the verdict names.
      std::smatch first;
      ASSERT_TRUE(
          std::regex_search(logged, first, std::regex("Error\\.  Wanted (\\d+) got (\\d+) Halt number (\\d+)")));
      EXPECT_EQ(first[1], verdict[2]);
      EXPECT_EQ(first[2], verdict[1]);
      EXPECT_EQ(first[3], std::to_string(c.location));
    }
    sim.Stop();
    Finish(sim);
    fs::remove(sim.Port());
  }
}

TEST_F(CliRun, CheckShowsTheBlockPlanAndRejectsBadImages) {
  sim::Bytes wrong_lead = sim::MakeImage(kContent, 7);
  wrong_lead[0] = 1;
  wrong_lead[1] = 2;
  const std::string short_image = Image("short.hdf", sim::Bytes{0, 18, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  struct {
    std::string image;
    int exit_code;
    std::string out_tail;
    std::string err;
  } cases[] = {
      {Image("good.hdf"), 0,
       "Number of 4096 byte blocks is 24.  Remainder is 1696\nNumber of final 128 byte blocks is 14\n"
       "Size of final block is 32 bytes.\nhdf file opened and passed initial validation.\n"
       "Content size from hdf header is 100000\nImage OK: 100,020 bytes, 25 blocks\n",
       ""},
      {Image("lead.hdf", wrong_lead), 255, "First two bytes are 1 2\n",
       "File does not appear to be a valid hdf file.  First two bytes are 1 2\n"},
      {(dir_ / "absent.hdf").string(), 255, "", "Software file: " + (dir_ / "absent.hdf").string() + " not found.\n"},
      // No block plan of negative sizes for a file shorter than its header.
      {short_image, 255, "",
       "zandrel-cli: " + short_image +
           " is too short to be an image: 12 bytes, and an image begins with 20 bytes of header.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    const Finished run = testing::Run({kCli, "check", c.image});
    EXPECT_EQ(run.exit_code, c.exit_code) << Show(run);
    EXPECT_TRUE(run.out.ends_with(c.out_tail)) << run.out;
    if (c.out_tail.empty()) {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(run.err, c.err);
  }
}

// The image the command line measures against its header is the one the engine's check
// then reads: the name as typed, else (unless it ends in ".hdf") with ".hdf", then ".HDF",
// added. Every file here is shorter than a header, so that what is found names itself.
TEST_F(CliRun, TheImageFoundIsTheOneTheImageCheckReads) {
  const sim::Bytes too_short{0, 18, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const auto at = [&](const std::string& name) { return (dir_ / name).string(); };
  const auto short_one = [&](const std::string& name) {
    return "zandrel-cli: " + at(name) +
           " is too short to be an image: 12 bytes, and an image begins with 20 bytes "
           "of header.\n";
  };
  enum class Kind { Short, Good, Folder, Fifo };
  struct {
    std::vector<std::pair<std::string, Kind>> on_disk;
    std::string typed;
    int exit_code;
    std::string err;
  } cases[] = {
      {{{"fw.hdf", Kind::Short}}, "fw", 255, short_one("fw.hdf")},
      {{{"fw.HDF", Kind::Short}}, "fw", 255, short_one("fw.HDF")},
      {{{"fw.hdf", Kind::Short}, {"fw.HDF", Kind::Good}}, "fw", 255, short_one("fw.hdf")},
      {{{"fw", Kind::Short}, {"fw.hdf", Kind::Good}}, "fw", 255, short_one("fw")},
      {{{"fw", Kind::Good}, {"fw.hdf", Kind::Short}}, "fw", 0, ""},
      {{{"fw", Kind::Folder}, {"fw.hdf", Kind::Short}}, "fw", 255, short_one("fw.hdf")},
      // A name that ends in .hdf is taken as it is.
      {{{"fw.hdf.hdf", Kind::Short}}, "fw.hdf", 255, "Software file: " + at("fw.hdf") + " not found.\n"},
      {{{"fw.HDF.hdf", Kind::Short}}, "fw.HDF", 255, short_one("fw.HDF.hdf")},
      // What is there under the name as typed is the image, even when it is no file to read.
      {{{"fw", Kind::Fifo}, {"fw.hdf", Kind::Short}},
       "fw",
       255,
       "I/O error: cannot open " + at("fw") + ": it is a FIFO (named pipe), not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed + " among " + c.on_disk.front().first);
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry);
    for (const auto& [name, kind] : c.on_disk) {
      if (kind == Kind::Short) Image(name, too_short);
      if (kind == Kind::Good) Image(name);
      if (kind == Kind::Folder) fs::create_directory(at(name));
      if (kind == Kind::Fifo) {
        ASSERT_EQ(mkfifo(at(name).c_str(), 0600), 0);
      }
    }
    const Finished run = testing::Run({kCli, "check", at(c.typed)});
    EXPECT_EQ(run.exit_code, c.exit_code) << Show(run);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(CliRun, PortsListsEachPortWithItsDriver) {
  const Finished run = testing::Run({kCli, "ports"});
  EXPECT_EQ(run.exit_code, 0) << Show(run);
  // Each port's line, its stable names, and for one that cannot be opened its reason and
  // hint below it, after a heading.
  std::istringstream lines(run.out);
  const std::regex entry(
      "/dev/\\S+  driver \\S+.*|  by-id /dev/serial/by-id/\\S+|  [a-z-]+: .+|  Hint: .+|"
      "Cannot be opened:|");
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, entry)) << line;
}

// The serial ports of this machine that can be opened now, as the scan finds them
// without ZANDREL_EXTRA_PORTS: the runs below count them among the candidates.
std::vector<std::string> SystemPorts() {
  PortSources sources;
  return ScanComPorts(sources).ports;
}

// A pty whose slave a plain child process holds open (on its standard input).
class HeldPty {
 public:
  HeldPty() : path_(pty_.SlavePath()) {
    // The child holds the slave only (the master is not inherited): with the master too,
    // it would be the pty's far end.
    holder_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", "exec sleep 60 < " + path_});
    named_ = "process " + std::to_string(holder_->Pid()) + " (sleep)";
    for (int i = 0; i < 500 && HeldOpenBy(PortHolders(path_)).find(named_) == std::string::npos; ++i) usleep(10000);
  }
  ~HeldPty() { holder_.reset(); }
  const std::string& Path() const { return path_; }
  const std::string& Holder() const { return named_; }  // "process 3140 (sleep)"

 private:
  testing::Pty pty_;
  std::string path_;
  std::string named_;
  std::unique_ptr<Child> holder_;
};

// A pty whose far end we keep: a port that can be opened.
class FreePty {
 public:
  const std::string& Path() const { return pty_.SlavePath(); }

 private:
  testing::Pty pty_;
};

std::string Joined(const std::vector<std::string>& paths) {
  std::string joined;
  for (const auto& path : paths) joined += (joined.empty() ? "" : ":") + path;
  return joined;
}

// ports --json: one document with every port, the simulator's usable, a held pty and a
// missing path marked with their reasons; the text list says the same.
TEST_F(CliRun, PortsJsonMarksUsableHeldAndMissingPorts) {
  SimProcess sim(dir_, {"--loopback"});
  ASSERT_TRUE(sim.Ready());
  HeldPty held;
  ASSERT_FALSE(held.Path().empty());
  const std::string missing = (dir_ / "no-such-port").string();
  const std::string extra = "ZANDREL_EXTRA_PORTS=" + Joined({sim.Port(), held.Path(), missing});

  const Finished run = testing::Run({"/usr/bin/env", extra, kCli, "ports", "--json"});
  EXPECT_EQ(run.exit_code, 0) << Show(run);
  nlohmann::json document;
  ASSERT_NO_THROW(document = nlohmann::json::parse(run.out)) << run.out;
  ASSERT_TRUE(document.is_array());
  std::map<std::string, nlohmann::json> by_path;
  bool unusable_seen = false;
  for (const auto& port : document) {
    for (const char* key : {"path", "by_id", "usable", "reason", "detail", "hint", "group", "driver", "usb_vendor",
                            "usb_product", "usb_serial", "manufacturer", "product"}) {
      EXPECT_TRUE(port.contains(key)) << key << " in " << port.dump();
    }
    // The ports that can be opened come first.
    if (port.at("usable") == false) unusable_seen = true;
    EXPECT_FALSE(unusable_seen && port.at("usable") == true) << run.out;
    by_path[port.at("path")] = port;
  }
  ASSERT_TRUE(by_path.contains(sim.Port())) << run.out;
  EXPECT_EQ(by_path[sim.Port()].at("usable"), true);
  EXPECT_TRUE(by_path[sim.Port()].at("reason").is_null());
  ASSERT_TRUE(by_path.contains(held.Path())) << run.out;
  EXPECT_EQ(by_path[held.Path()].at("usable"), false);
  EXPECT_EQ(by_path[held.Path()].at("reason"), "held");
  EXPECT_NE(by_path[held.Path()].at("detail").get<std::string>().find("held open by " + held.Holder()),
            std::string::npos)
      << run.out;
  ASSERT_TRUE(by_path.contains(missing)) << run.out;
  EXPECT_EQ(by_path[missing].at("usable"), false);
  EXPECT_EQ(by_path[missing].at("reason"), "missing");
  EXPECT_EQ(by_path[missing].at("detail"), "No such file or directory");
  // The system's ports are there too, with the same marks as the scan's.
  for (const auto& port : SystemPorts()) {
    ASSERT_TRUE(by_path.contains(port)) << port;
    EXPECT_EQ(by_path[port].at("usable"), true) << port;
  }

  const Finished text = testing::Run({"/usr/bin/env", extra, kCli, "ports"});
  EXPECT_EQ(text.exit_code, 0) << Show(text);
  const auto heading = text.out.find("\nCannot be opened:\n");
  ASSERT_NE(heading, std::string::npos) << text.out;
  EXPECT_LT(text.out.find(sim.Port() + "  driver -\n"), heading) << text.out;
  EXPECT_NE(text.out.find(held.Path() + "  driver -\n  held: Device or resource busy; held open by " + held.Holder() +
                          "\n  Hint: close " + held.Path() + " in the program named above"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(missing + "  driver -\n  missing: No such file or directory\n  Hint: there is no port " +
                          missing + "."),
            std::string::npos)
      << text.out;
  sim.Stop();
  Finish(sim);
  fs::remove(sim.Port());
}

// Without --port, the only port that can be opened is used and named on standard error.
// Should this machine have serial ports that open, there is no single one: the message
// then lists them all, the simulator's among them, and nothing is sent.
TEST_F(CliRun, WithoutPortTheOnlyPortThatCanBeOpenedIsUsed) {
  SimProcess sim(dir_, {"--loopback"});
  ASSERT_TRUE(sim.Ready());
  HeldPty held;  // a port that cannot be opened does not count
  const std::vector<std::string> system = SystemPorts();
  const Finished run = testing::Run(
      {"/usr/bin/env", "ZANDREL_EXTRA_PORTS=" + Joined({sim.Port(), held.Path()}), kCli, "cable-test", "--yes"});
  if (system.empty()) {
    EXPECT_EQ(run.exit_code, 0) << Show(run);
    EXPECT_TRUE(run.err.starts_with("Using " + sim.Port() + ", the only serial port that can be opened.\n")) << run.err;
    EXPECT_NE(run.err.find("The serial port and cable appear to be working."), std::string::npos) << run.err;
    EXPECT_EQ(Finish(sim).Outcome(), "ok") << sim.Report().text;
  } else {
    EXPECT_EQ(run.exit_code, 255) << Show(run);
    EXPECT_NE(run.err.find("name the one to use with --port"), std::string::npos) << run.err;
    for (const auto& port : system) EXPECT_NE(run.err.find("  " + port + "  driver "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("  " + sim.Port() + "  driver -\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(held.Path()), std::string::npos) << run.err;
    sim.Stop();
    EXPECT_NE(Finish(sim).Outcome(), "ok") << sim.Report().text;
  }
  fs::remove(sim.Port());
}

struct NoChoiceCase {
  const char* name;
  int free_ptys;          // ports that can be opened, besides the system's
  bool held_and_missing;  // a held pty and a missing path as well
};

// Without --port, and none or several ports that can be opened: the candidates (or the
// ports that cannot be opened and why), exit code 255, and nothing else: no reminder, no
// image read, no log file.
TEST_F(CliRun, WithoutPortNoneOrSeveralStopBeforeAnything) {
  const NoChoiceCase cases[] = {
      {"none: one held, one missing", 0, true},
      {"two that can be opened", 2, false},
      {"three that can be opened, one held, one missing", 3, true},
  };
  const std::vector<std::string> system = SystemPorts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<FreePty>> ptys;
    std::vector<std::string> extra, candidates = system;
    for (int i = 0; i < c.free_ptys; ++i) {
      ptys.push_back(std::make_unique<FreePty>());
      extra.push_back(ptys.back()->Path());
      candidates.push_back(ptys.back()->Path());
    }
    HeldPty held;
    const std::string missing = (dir_ / "no-such-port").string();
    if (c.held_and_missing) extra.insert(extra.end(), {held.Path(), missing});
    // With one serial port of this machine that opens, this case would upload through it.
    if (candidates.size() == 1) continue;
    const std::string log = (dir_ / "upload.log").string();
    const Finished run = testing::Run(
        {"/usr/bin/env", "ZANDREL_EXTRA_PORTS=" + Joined(extra), kCli, "upload", "--log", log, Image("good.hdf")});
    EXPECT_EQ(run.exit_code, 255) << Show(run);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(run.err.find("Please ensure"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Using "), std::string::npos) << run.err;
    if (candidates.empty()) {
      EXPECT_TRUE(run.err.starts_with(
          "zandrel-cli: No --port given, and no serial port can be opened. Found, but not usable:\n"))
          << run.err;
      EXPECT_NE(run.err.find("  " + held.Path() + "  driver -\n    held: Device or resource busy; held open by " +
                             held.Holder()),
                std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find("  " + missing + "  driver -\n    missing: No such file or directory\n"),
                std::string::npos)
          << run.err;
    } else {
      EXPECT_TRUE(run.err.starts_with("zandrel-cli: No --port given, and " + std::to_string(candidates.size()) +
                                      " serial ports can be opened; name the one to use with --port:\n"))
          << run.err;
      for (const auto& port : candidates) EXPECT_NE(run.err.find("  " + port + "  driver "), std::string::npos) << port;
      // Only the candidates: not the ports that cannot be opened.
      EXPECT_EQ(run.err.find(missing), std::string::npos) << run.err;
      if (c.held_and_missing) EXPECT_EQ(run.err.find(held.Path()), std::string::npos) << run.err;
    }
  }
}

enum class ImageKind { Good, Missing, WrongLead, SizeMismatch };

struct FaultCase {
  const char* name;
  ImageKind image;
  std::vector<std::string> sim_options;  // empty: no simulator, the port does not exist
  int exit_code;
  std::string out_text;
  std::string err_text;
  // What else standard error must say once (the next step to try after a failed step);
  // none: no "What to try" at all.
  std::vector<std::string> also = {};
};

const std::string kKeepATrace =
    "Run again with --trace FILE and keep the file: zandrel-cli decode FILE shows where and why the run stopped.";

TEST_F(CliRun, EveryStopShortOfTheEndHasItsExitCode) {
  const FaultCase cases[] = {
      {"image not found", ImageKind::Missing, {}, 255, "", " not found."},
      {"size mismatch",
       ImageKind::SizeMismatch,
       {},
       255,
       "",
       "Error.  File size mismatch.",
       {": its header states 100,000 bytes of content, an image of 100,020 bytes, but the file has 100,021 bytes."}},
      {"wrong leading bytes",
       ImageKind::WrongLead,
       {},
       255,
       "File does not appear to be a valid hdf file.  First two bytes are 1 2",
       "File does not appear to be a valid hdf file.  First two bytes are 1 2"},
      {"port missing",
       ImageKind::Good,
       {},
       255,
       "Problem opening serial port.  Make sure you have specified the correct port.",
       "Unable to open Serial port.  Reason No such file or directory"},
      {"recorder silent after its announcement",
       ImageKind::Good,
       {"--silent-at", "answer.stx"},
       4,
       "Error location 4.  Error waiting for 6\n",
       "Error location 4.  Error waiting for 6",
       {"What to try: the recorder fell silent or refused at the opening exchange: run again at a lower speed "
        "(--speed slow, then --speed very-slow), or through another serial adapter or cable.",
        kKeepATrace}},
      {"recorder never answers",
       ImageKind::Good,
       {"--no-announce"},
       1,
       "Error location 1.  Error waiting for 2\n",
       "Error location 1.  Error waiting for 2",
       {"What to try: check the cable at both ends, and that ", "zandrel-cli cable-test checks the port and the cable",
        "switch the recorder off, then on again at the switch at the back when told to.", kKeepATrace}},
      {"failure at a location above 254",
       ImageKind::Good,
       {"--silent-at", "chunk192"},
       255,
       "Error location 281.  Wanted [06] got [0] halting.\n",
       "Error location 281.",
       {"What to try: the recorder fell silent or refused at block 7 of 25: run again at a lower speed", kKeepATrace}},
      {"not a serial port",
       ImageKind::Good,
       {},
       255,
       "Problem opening serial port.",
       "zandrel-cli: /dev/null is not a serial port.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Bytes bytes = sim::MakeImage(kContent, 7);
    if (c.image == ImageKind::WrongLead) bytes[0] = 1, bytes[1] = 2;
    if (c.image == ImageKind::SizeMismatch) bytes.push_back(0);
    const std::string image =
        c.image == ImageKind::Missing ? (dir_ / "absent.hdf").string() : Image("image.hdf", bytes);

    std::unique_ptr<SimProcess> sim;
    std::string port = std::string(c.name) == "not a serial port" ? "/dev/null" : (dir_ / "no-such-port").string();
    if (!c.sim_options.empty()) {
      std::vector<std::string> options = {"--image", image};
      options.insert(options.end(), c.sim_options.begin(), c.sim_options.end());
      sim = std::make_unique<SimProcess>(dir_, options);
      ASSERT_TRUE(sim->Ready());
      port = sim->Port();
    }

    // The engine's log on standard output at -d 1; the error once on standard error.
    const Finished run = testing::Run({kCli, "upload", "-d", "1", "--port", port, image});
    EXPECT_EQ(run.exit_code, c.exit_code) << Show(run);
    EXPECT_NE(run.out.find(c.out_text), std::string::npos) << run.out;
    EXPECT_EQ(Count(run.err, c.err_text), 1u) << run.err;
    EXPECT_EQ(run.err.find("Inappropriate ioctl"), std::string::npos) << run.err;
    const std::string flat = Flat(Pieces(run.err, '\n'));
    for (const std::string& text : c.also) EXPECT_EQ(Count(flat, text), 1u) << text << "\n" << run.err;
    if (c.also.empty() || c.image == ImageKind::SizeMismatch) {
      EXPECT_EQ(run.err.find("What to try"), std::string::npos) << run.err;
    }
    if (sim) {
      sim->Stop();
      Finish(*sim);
      fs::remove(sim->Port());
    }
  }
}

// A terminal program that has the port open without a lock keeps the upload from
// starting: the error names it, once, and the hint says what to do about it.
TEST_F(CliRun, PortOpenInAnotherProgramIsNamedOnceInTheError) {
  const testing::Pty pty;
  const std::string& path = pty.SlavePath();
  // The child holds the slave only (the master is not inherited): with the master too, it
  // would be the pty's far end.
  Child holder({"/bin/sh", "-c", "exec sleep 60 < " + path});
  const std::string named = "process " + std::to_string(holder.Pid()) + " (sleep)";
  // Until the shell has become sleep with the port on its standard input.
  for (int i = 0; i < 500 && HeldOpenBy(PortHolders(path)).find("(sleep)") == std::string::npos; ++i) usleep(10000);

  const Finished run = testing::Run({kCli, "upload", "--port", path, Image("good.hdf")});
  EXPECT_EQ(run.exit_code, 255) << Show(run);
  EXPECT_NE(run.err.find("Unable to open Serial port.  Reason Device or resource busy; held open by " + named),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find(named), run.err.rfind(named)) << run.err;
  EXPECT_NE(run.err.find("Hint: close " + path + " in the program named above"), std::string::npos) << run.err;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST_F(CliRun, CtrlCEndsTheUploadAndFreesThePort) {
  for (const int presses : {1, 2}) {
    SCOPED_TRACE(std::to_string(presses) + " Ctrl-C");
    const std::string image = Image("good.hdf");
    // A pause before each block request keeps the transfer going for a few seconds; a
    // second session keeps the simulator (and its pty) there after the first.
    SimProcess sim(dir_, {"--image", image, "--block-delay", "200", "--sessions", "2"});
    ASSERT_TRUE(sim.Ready());

    const std::string trace = (dir_ / "cancelled.trace").string();
    Child cli({kCli, "upload", "--trace", trace, "--port", sim.Port(), image}, Stream::Null, Stream::Terminal, 80);
    ASSERT_TRUE(cli.WaitForErr("/25 blocks", seconds(60))) << cli.ErrSoFar();
    for (int i = 0; i < presses; ++i) {
      kill(cli.Pid(), SIGINT);
      WaitUntilTaken(cli.Pid(), SIGINT);
    }
    const Finished run = cli.Finish();
    ASSERT_FALSE(run.timed_out) << Show(run);

    const std::string flat = Flat(ScreenLines(run.err));
    EXPECT_EQ(Count(flat, "Cancel: the running wait gives up at its next look."), 1u) << run.err;
    // 130, as shells expect after SIGINT, however many presses.
    EXPECT_EQ(run.exit_code, 130) << Show(run);
    const std::string traced = FileBytes(trace);
    EXPECT_TRUE(traced.ends_with(" exit 130\n")) << traced;
    if (presses == 1) {
      // The wait that was running gave up: the run reads as cancelled there, not as a
      // recorder that failed, and the bar is not drawn again below it.
      std::smatch location;
      ASSERT_TRUE(std::regex_search(
          flat, location,
          std::regex("Cancelled by Ctrl-C at error location (\\d+) \\(block (\\d+) of 25\\); the port is closed\\.")))
          << Show(run);
      const int at = std::stoi(location[1]);
      EXPECT_GE(at, 26);  // in the transfer of the blocks
      EXPECT_EQ(std::stoi(location[2]), (at - 26) / 41 + 1);
      EXPECT_EQ(Count(flat, "Error location "), 0u) << run.err;
      EXPECT_EQ(Count(flat, "What to try"), 0u) << run.err;
      const std::string after = run.err.substr(run.err.find("Cancelled by Ctrl-C"));
      EXPECT_EQ(after.find("blocks"), std::string::npos) << run.err;
      // The trace ends cancelled at that location, and decode says so.
      EXPECT_NE(traced.find(" end cancelled " + std::to_string(at) + "\n"), std::string::npos) << traced;
      const Finished decoded = testing::Run({kCli, "decode", trace});
      EXPECT_EQ(decoded.exit_code, 0) << Show(decoded);
      EXPECT_NE(
          decoded.out.find("The run ended: cancelled (Ctrl-C) at location " + std::to_string(at) + ", exit code 130."),
          std::string::npos)
          << decoded.out;
      EXPECT_EQ(decoded.out.find("the host sent nothing more"), std::string::npos) << decoded.out;
    } else {
      EXPECT_EQ(Count(flat, "Ended at once"), 1u) << run.err;
    }

    // Nobody holds the port any more, and it opens again at once, exclusively.
    EXPECT_TRUE(PortHolders(sim.Port()).empty());
    TComErrorInfo error;
    const int fd = OpenExclusive(sim.Port(), error);
    EXPECT_GE(fd, 0) << "error " << error.code << " " << error.text;
    if (fd >= 0) CloseExclusive(fd);
    sim.Stop();
    Finish(sim);
    fs::remove(sim.Port());
  }
}

// A request to end at once ends the program within about a second even while it is stuck
// where it does not look at its signals: here, writing its log into a pipe that is full
// and that nobody reads.
TEST_F(CliRun, EndingAtOnceWorksWhileBlockedInAWrite) {
  const std::vector<std::vector<int>> signal_sets = {{SIGTERM}, {SIGHUP}, {SIGINT, SIGINT}};
  for (const auto& signals : signal_sets) {
    SCOPED_TRACE(std::to_string(signals.size()) + " signal(s), the first " + std::to_string(signals[0]));
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string filler(4096, 'x');
    while (write(out[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) & ~O_NONBLOCK);

    const std::string image = Image("good.hdf");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // At -d 1 the engine's log goes to standard output.
    std::vector<std::string> argv = {kCli, "upload", "-d", "1", "--port", "/dev/null", image};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    // Wait until it sleeps in the write (its signal handlers are in place by then).
    bool blocked = false;
    for (int i = 0; i < 500 && !blocked; ++i) {
      usleep(10000);
      std::ifstream stat("/proc/" + std::to_string(pid) + "/wchan");
      std::string wchan;
      std::getline(stat, wchan);
      blocked = wchan.find("pipe_write") != std::string::npos;
    }
    EXPECT_TRUE(blocked) << "the program never blocked in its write";

    for (const int signal_number : signals) {
      kill(pid, signal_number);
      usleep(20000);
    }
    const auto sent = std::chrono::steady_clock::now();
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - sent < seconds(5)) {
      usleep(10000);
    }
    const auto took = std::chrono::steady_clock::now() - sent;
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    close(out[0]);
    ASSERT_EQ(done, pid) << "still running 5 s after the signal";
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    ASSERT_TRUE(WIFEXITED(status));
    // Ctrl-C twice ends as Ctrl-C does; a request to end, with 255.
    EXPECT_EQ(WEXITSTATUS(status), signals[0] == SIGINT ? 130 : 255);
  }
}

struct OutputFileCase {
  const char* name;
  std::vector<std::string> options;
  std::string err;  // what standard error must say
  bool image_without_extension = false;
};

// The files a run writes (the --log file, appended to, and the debug copy, created
// empty) are refused before anything is written when they would be the image being
// uploaded, by any name, or each other, or a FIFO that would block the open for good.
// The port does not exist: nothing of this may wait for it.
TEST_F(CliRun, FilesTheRunWritesNeverHarmTheImageNorHang) {
  const std::string image = Image("fw.hdf");
  const std::string original = FileBytes(image);
  const std::string link = (dir_ / "link.kvl").string();
  const std::string hard = (dir_ / "hard.kvl").string();
  const std::string fifo = (dir_ / "pipe").string();
  const std::string copy = (dir_ / "copy.kvl").string();
  fs::create_symlink(image, link);
  fs::create_hard_link(image, hard);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A serial port (here a pseudo-terminal's slave): a file written there goes down the line.
  const testing::Pty line;
  const std::string self = "it is the image being uploaded (" + image + ")";
  const OutputFileCase cases[] = {
      {"debug copy named as the image", {"--debug-copy", image}, "I/O error: cannot create " + image + ": " + self},
      {"debug copy through a link", {"--debug-copy", link}, "I/O error: cannot create " + link + ": " + self},
      {"debug copy as a hard link", {"--debug-copy", hard}, "I/O error: cannot create " + hard + ": " + self},
      {"debug copy a FIFO",
       {"--debug-copy", fifo},
       "I/O error: cannot create " + fifo +
           ": it is a FIFO (named pipe) that no one reads from, whose open would wait for a reader"},
      {"log named as the image", {"--log", image}, "I/O error: cannot open " + image + ": " + self},
      {"log through a link, image without .hdf", {"--log", link}, "I/O error: cannot open " + link + ": " + self, true},
      // Created first, the log would be the file the image check then finds under that name.
      {"log named as the image is typed",
       {"--log", (dir_ / "fw").string()},
       "I/O error: cannot open " + (dir_ / "fw").string() + ": it is the image being uploaded (" +
           (dir_ / "fw").string() + ")",
       true},
      {"log a FIFO",
       {"--log", fifo},
       "I/O error: cannot open " + fifo +
           ": it is a FIFO (named pipe) that no one reads from, whose open would wait for a reader"},
      {"trace a serial port",
       {"--trace", line.SlavePath()},
       "I/O error: cannot open " + line.SlavePath() + ": it is a serial port or a terminal, not a file"},
      {"debug copy a serial port",
       {"--debug-copy", line.SlavePath()},
       "I/O error: cannot create " + line.SlavePath() + ": it is a serial port or a terminal, not a file"},
      {"log the debug copy",
       {"--log", copy, "--debug-copy", copy},
       "I/O error: cannot open " + copy + ": it is the debug copy too (" + copy + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kCli, "upload", "--yes", "--port", (dir_ / "no-such-port").string()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // The image by the name the engine resolves: fw.hdf, found as "fw" too.
    argv.push_back(c.image_without_extension ? (dir_ / "fw").string() : image);
    Child cli(argv);
    const Finished run = cli.Finish(seconds(15));
    ASSERT_FALSE(run.timed_out) << Show(run);
    EXPECT_EQ(run.exit_code, 255) << Show(run);
    EXPECT_EQ(Count(run.err, c.err), 1u) << run.err;
    EXPECT_TRUE(FileBytes(image) == original) << "the image was changed: " << FileBytes(image).size() << " bytes";
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(dir_ / "fw"));
  }
}

// -d 3 writes debug9200.kvl in the working directory; an image of that name is refused as
// its copy rather than wiped.
TEST_F(CliRun, LevelThreeNeverWipesAnImageNamedAsTheDebugCopy) {
  const std::string image = Image("debug9200.kvl");
  const std::string original = FileBytes(image);
  const Finished run = testing::Run(
      {"/bin/sh", "-c",
       "cd '" + dir_.string() + "' && exec '" + kCli + "' upload --yes -d 3 --port ./no-such-port debug9200.kvl"});
  EXPECT_EQ(run.exit_code, 255) << Show(run);
  EXPECT_NE(run.err.find("I/O error: cannot create debug9200.kvl: it is the image being uploaded (debug9200.kvl)"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(FileBytes(image) == original) << FileBytes(image).size() << " bytes left";
}

// A log that stops taking lines (the file size limit here, as a full disk would) is told
// once; the upload itself goes on to its end.
TEST_F(CliRun, LogThatCannotBeWrittenIsToldOnceAndTheRunGoesOn) {
  const std::string image = Image("good.hdf");
  SimProcess sim(dir_, {"--image", image});
  ASSERT_TRUE(sim.Ready());
  const std::string log = (dir_ / "run.log").string();
  // 2 KiB at most (in blocks of 1 KiB, or 512 bytes in POSIX mode), and writes beyond it
  // fail with EFBIG rather than end the program.
  const Finished run = testing::Run({"/bin/sh", "-c",
                                     "ulimit -f 2 && trap '' XFSZ && exec '" + kCli + "' upload -q --yes --log '" +
                                         log + "' --port '" + sim.Port() + "' '" + image + "'"});
  EXPECT_EQ(run.exit_code, 0) << Show(run);
  EXPECT_EQ(Count(run.err,
                  "zandrel-cli: cannot write the log file " + log + ": File too large; the run goes on without it.\n"),
            1u)
      << run.err;
  EXPECT_LE(fs::file_size(log), 2048u);
  Finish(sim);
  ExpectWholeImageArrived(sim.Report(), kContent);
  fs::remove(sim.Port());
}

// Names come from users, scripts and the system: control characters in them are shown
// escaped wherever the program prints them, on the terminal and in the log; UTF-8 letters
// as they are.
TEST_F(CliRun, ControlCharactersInNamesNeverReachTheTerminal) {
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J\x1b[31m";
  const std::string shown = "\\e]0;owned\\a\\e[2J\\e[31m";
  const std::string log = (dir_ / "run.log").string();
  const std::string letters = (dir_ / "Bild-\xc3\xa4\xc3\xb6-\xe6\x97\xa5.hdf").string();
  struct {
    const char* name;
    std::vector<std::string> argv;
    std::string must_show;
  } cases[] = {
      {"image",
       {kCli, "check", (dir_ / (hostile + ".hdf")).string()},
       "Software file: " + (dir_ / (shown + ".hdf")).string() + " not found."},
      {"port",
       {kCli, "upload", "--log", log, "--port", (dir_ / hostile).string(), Image("good.hdf")},
       (dir_ / shown).string()},
      {"extra port",
       {"/usr/bin/env", "ZANDREL_EXTRA_PORTS=" + (dir_ / hostile).string(), kCli, "ports"},
       (dir_ / shown).string()},
      {"UTF-8 letters", {kCli, "check", letters}, "Software file: " + letters + " not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished run = testing::Run(c.argv);
    const std::string all = run.out + run.err;
    EXPECT_NE(all.find(c.must_show), std::string::npos) << all;
    for (const char control : {'\x1b', '\x07'}) EXPECT_EQ(all.find(control), std::string::npos) << all;
  }
  const std::string logged = FileBytes(log);
  EXPECT_NE(logged.find((dir_ / shown).string()), std::string::npos) << logged;
  EXPECT_EQ(logged.find('\x1b'), std::string::npos) << logged;
}

// A recorder that sent a wrong byte where a wait wants 0 still gets its whole image (the
// wait reads on, and a silence counts as the 0), and the exit code stays 0; the summary
// says so, even under -q, and a refused chunk sent again is no such byte.
TEST_F(CliRun, UnexpectedBytesInARunThatEndedWellAreToldInTheSummary) {
  struct {
    std::vector<std::string> sim_options;
    std::vector<std::string> cli_options;
    std::string told;  // empty: no warning
  } cases[] = {
      {{"--wrong-byte", "block1.req.pos_hi=7"},
       {"-q"},
       "Warning: the recorder sent 1 unexpected byte, the first at location 30 (7 instead of 0); the upload went on "
       "past it. Keep this output (--log FILE keeps a log of the run)."},
      {{"--wrong-byte", "lead.req.len_hi=9", "--wrong-byte", "header.req.pos_hi=5"},
       {"--log", "LOG"},
       "Warning: the recorder sent 2 unexpected bytes, the first at location 8 (9 instead of 0); the upload went on "
       "past them. Keep the log (LOG)."},
      {{"--refuse-chunk", "3"}, {"-q"}, ""},
  };
  const std::string log = (dir_ / "run.log").string();
  for (auto& c : cases) {
    SCOPED_TRACE(c.sim_options[1]);
    const std::string image = Image("good.hdf");
    std::vector<std::string> sim_options = {"--image", image};
    sim_options.insert(sim_options.end(), c.sim_options.begin(), c.sim_options.end());
    SimProcess sim(dir_, sim_options);
    ASSERT_TRUE(sim.Ready());
    std::vector<std::string> argv = {kCli, "upload", "--yes"};
    for (const std::string& option : c.cli_options) argv.push_back(option == "LOG" ? log : option);
    argv.insert(argv.end(), {"--port", sim.Port(), image});
    const Finished run = testing::Run(argv);
    EXPECT_EQ(run.exit_code, 0) << Show(run);
    const std::string told = std::regex_replace(c.told, std::regex("LOG"), log);
    if (told.empty()) {
      EXPECT_EQ(run.err.find("unexpected"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(Count(Flat(ScreenLines(run.err)), told), 1u) << run.err;
    }
    Finish(sim);
    ExpectWholeImageArrived(sim.Report(), kContent);
    fs::remove(sim.Port());
  }
  EXPECT_NE(FileBytes(log).find("the first at location 8"), std::string::npos);
}

}  // namespace
}  // namespace zandrel::cli
