// zandrel-cli as a user or a script runs it: the built program against the built
// simulator, which plays the recorder (or a loop-back plug) on a pseudo-terminal.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/exit_code.h"
#include "child_process.h"
#include "cli/port_info.h"
#include "serial/posix_device.h"
#include "sim/image.h"

extern char** environ;

namespace zandrel::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::Child;
using testing::Finished;
using testing::Stream;

const std::string kCli = ZANDREL_CLI_PATH;
const std::string kSim = ZANDREL_SIM_PATH;
// 24 full blocks and one of 1696 bytes.
constexpr std::uint32_t kContent = 100000;

std::string Show(const Finished& run) {
  return "exit " + std::to_string(run.exit_code) + (run.timed_out ? " (timed out)" : "") + "\n--- stdout\n" + run.out +
         "--- stderr\n" + run.err;
}

// The simulator on its own pty, linked as dir/port, with its report in dir/report.json.
class Sim {
 public:
  Sim(const fs::path& dir, std::vector<std::string> options)
      : port_((dir / "port").string()), report_((dir / "report.json").string()) {
    options.insert(options.begin(), kSim);
    options.insert(options.end(), {"--link", port_, "--report", report_});
    child_ = std::make_unique<Child>(options);
    for (int i = 0; i < 3000 && !fs::exists(port_); ++i) usleep(10000);
  }

  const std::string& Port() const { return port_; }
  bool Ready() const { return fs::exists(port_); }
  // Ends a simulator still waiting for a host that will not come.
  void Stop() { kill(child_->Pid(), SIGTERM); }

  // Waits for the simulator's end; the outcome of the run, then of each session.
  std::vector<std::string> Outcomes() {
    const Finished end = child_->Finish();
    EXPECT_FALSE(end.timed_out) << end.err;
    std::ifstream in(report_);
    std::stringstream text;
    text << in.rdbuf();
    report_text_ = text.str();
    std::vector<std::string> outcomes;
    const std::regex outcome("\"outcome\":\"([a-z_]+)\"");
    for (std::sregex_iterator it(report_text_.begin(), report_text_.end(), outcome), end_it; it != end_it; ++it) {
      outcomes.push_back((*it)[1]);
    }
    return outcomes;
  }
  const std::string& Report() const { return report_text_; }

 private:
  std::string port_;
  std::string report_;
  std::string report_text_;
  std::unique_ptr<Child> child_;
};

// The last value of a field in a report (the last session's, for a session field).
std::string LastField(const std::string& report, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const auto at = report.rfind(key);
  if (at == std::string::npos) return "";
  const auto start = at + key.size();
  return report.substr(start, report.find_first_of(",}", start) - start);
}

// What the recorder got in its last session: the whole image, byte for byte, up to the
// completion frame, its last byte acknowledged.
void ExpectWholeImageArrived(const std::string& report, std::uint32_t content) {
  EXPECT_EQ(LastField(report, "outcome"), "\"ok\"") << report;
  EXPECT_EQ(LastField(report, "received_size"), std::to_string(content + sim::kImagePrefix)) << report;
  EXPECT_EQ(LastField(report, "first_difference"), "-1") << report;
  EXPECT_EQ(LastField(report, "last_step"), "\"done.etx\"") << report;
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

class CliRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zandrel-cli-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Image(const std::string& name, sim::Bytes image = sim::MakeImage(kContent, 7)) {
    const std::string path = (dir_ / name).string();
    sim::SaveImage(path, image);
    return path;
  }

  fs::path dir_;
};

TEST_F(CliRun, UploadThroughTheSimulatorLogsOnStdoutAndBarsOnlyOnATerminal) {
  for (const Stream err : {Stream::Pipe, Stream::Terminal}) {
    const bool terminal = err == Stream::Terminal;
    SCOPED_TRACE(terminal ? "stderr on a terminal" : "stderr into a pipe");
    const std::string image = Image("good.hdf");
    Sim sim(dir_, {"--image", image});
    ASSERT_TRUE(sim.Ready());

    Child cli({kCli, "upload", "--port", sim.Port(), image}, Stream::Null, err);
    const Finished run = cli.Finish();
    EXPECT_EQ(run.exit_code, 0) << Show(run);
    sim.Outcomes();
    ExpectWholeImageArrived(sim.Report(), kContent);

    // The log as the window holds it, from the image check to the end of the transfer,
    // and nothing of the boxes.
    EXPECT_TRUE(run.out.starts_with("FileSize is 100020\nNumber of 4096 byte blocks is 24.  Remainder is 1696\n"))
        << run.out;
    EXPECT_TRUE(run.out.ends_with("Starting to transfer data.\nFinished transfering data.\n")) << run.out;
    EXPECT_EQ(run.out.find("Data transfer finished."), std::string::npos);

    const auto reminder = run.err.find("Please ensure that the Humax is turned off using the switch at the back");
    const auto turn_on = run.err.find("Now turn on the Humax using the switch at the back.");
    const auto finished = run.err.find("Data transfer finished.");
    ASSERT_NE(reminder, std::string::npos) << run.err;
    EXPECT_LT(reminder, turn_on);
    EXPECT_LT(turn_on, finished);
    EXPECT_NE(run.err.find("Good luck!"), std::string::npos);
    EXPECT_EQ(run.err.find("25/25 blocks  100%") != std::string::npos, terminal) << run.err;
    EXPECT_EQ(run.err.find("blocks") != std::string::npos, terminal) << run.err;
    fs::remove(sim.Port());
  }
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
      {"no terminal and no --yes", {}, Stream::Null, "", 255},
      {"Enter on the terminal", {}, Stream::Terminal, "\n", 0},
      {"c on the terminal", {}, Stream::Terminal, "c\n", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(dir_, {"--loopback"});
    ASSERT_TRUE(sim.Ready());
    std::vector<std::string> argv = {kCli, "cable-test", "--port", sim.Port()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());

    Child cli(argv, c.input);
    if (!c.typed.empty()) cli.Type(c.typed);
    const Finished run = cli.Finish();
    EXPECT_EQ(run.exit_code, c.exit_code) << Show(run);
    EXPECT_NE(run.err.find("When ready to start the test click on OK"), std::string::npos) << run.err;
    if (c.exit_code == 0) {
      EXPECT_TRUE(run.out.ends_with("Sending 256 bytes\nReceived 256 bytes\n")) << run.out;
      EXPECT_NE(run.err.find("The serial port and cable appear to be working."), std::string::npos);
      EXPECT_EQ(sim.Outcomes().front(), "ok") << sim.Report();
    } else {
      // Cancel: the port was never opened, nothing was sent.
      EXPECT_EQ(run.out, "");
      sim.Stop();
      EXPECT_NE(sim.Outcomes().front(), "ok") << sim.Report();
    }
    fs::remove(sim.Port());
  }
}

TEST_F(CliRun, CheckShowsTheBlockPlanAndRejectsBadImages) {
  sim::Bytes wrong_lead = sim::MakeImage(kContent, 7);
  wrong_lead[0] = 1;
  wrong_lead[1] = 2;
  struct {
    std::string image;
    int exit_code;
    std::string out_tail;
  } cases[] = {
      {Image("good.hdf"), 0,
       "Number of 4096 byte blocks is 24.  Remainder is 1696\nNumber of final 128 byte blocks is 14\n"
       "Size of final block is 32 bytes.\nhdf file opened and passed initial validation.\n"
       "Content size from hdf header is 100000\n"},
      {Image("lead.hdf", wrong_lead), 255, "First two bytes are 1 2\n"},
      {(dir_ / "absent.hdf").string(), 255, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    const Finished run = testing::Run({kCli, "check", c.image});
    EXPECT_EQ(run.exit_code, c.exit_code) << Show(run);
    EXPECT_TRUE(run.out.ends_with(c.out_tail)) << run.out;
  }
}

TEST_F(CliRun, PortsListsEachPortWithItsDriver) {
  const Finished run = testing::Run({kCli, "ports"});
  EXPECT_EQ(run.exit_code, 0) << Show(run);
  std::istringstream lines(run.out);
  const std::regex entry("/dev/\\S+  driver \\S+.*");
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, entry)) << line;
}

enum class ImageKind { Good, Missing, WrongLead, SizeMismatch };

struct FaultCase {
  const char* name;
  ImageKind image;
  std::vector<std::string> sim_options;  // empty: no simulator, the port does not exist
  int exit_code;
  std::string out_text;
  std::string err_text;
};

TEST_F(CliRun, EveryStopShortOfTheEndHasItsExitCode) {
  const FaultCase cases[] = {
      {"image not found", ImageKind::Missing, {}, 255, "", " not found."},
      {"size mismatch", ImageKind::SizeMismatch, {}, 255, "", "Error.  File size mismatch."},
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
       "Error location 4.  Error waiting for 6"},
      {"failure at a location above 254",
       ImageKind::Good,
       {"--silent-at", "chunk192"},
       255,
       "Error location 281.  Wanted [06] got [0] halting.\n",
       "Error location 281."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Bytes bytes = sim::MakeImage(kContent, 7);
    if (c.image == ImageKind::WrongLead) bytes[0] = 1, bytes[1] = 2;
    if (c.image == ImageKind::SizeMismatch) bytes.push_back(0);
    const std::string image =
        c.image == ImageKind::Missing ? (dir_ / "absent.hdf").string() : Image("image.hdf", bytes);

    std::unique_ptr<Sim> sim;
    std::string port = (dir_ / "no-such-port").string();
    if (!c.sim_options.empty()) {
      std::vector<std::string> options = {"--image", image};
      options.insert(options.end(), c.sim_options.begin(), c.sim_options.end());
      sim = std::make_unique<Sim>(dir_, options);
      ASSERT_TRUE(sim->Ready());
      port = sim->Port();
    }

    const Finished run = testing::Run({kCli, "upload", "--port", port, image});
    EXPECT_EQ(run.exit_code, c.exit_code) << Show(run);
    EXPECT_NE(run.out.find(c.out_text), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err_text), std::string::npos) << run.err;
    if (sim) {
      sim->Stop();
      sim->Outcomes();
      fs::remove(sim->Port());
    }
  }
}

// A terminal program that has the port open without a lock keeps the upload from
// starting: the error names it, once, and the hint says what to do about it.
TEST_F(CliRun, PortOpenInAnotherProgramIsNamedOnceInTheError) {
  int master = -1, slave = -1;
  char path[64];
  ASSERT_EQ(openpty(&master, &slave, path, nullptr, nullptr), 0);
  close(slave);
  // The child holds the slave only: with the master too, it would be the pty's far end.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  Child holder({"/bin/sh", "-c", std::string("exec sleep 60 < ") + path});
  const std::string named = "process " + std::to_string(holder.Pid()) + " (sleep)";
  // Until the shell has become sleep with the port on its standard input.
  for (int i = 0; i < 500 && HeldOpenBy(PortHolders(path)).find("(sleep)") == std::string::npos; ++i) usleep(10000);

  const Finished run = testing::Run({kCli, "upload", "--port", path, Image("good.hdf")});
  EXPECT_EQ(run.exit_code, 255) << Show(run);
  EXPECT_NE(run.err.find("Unable to open Serial port.  Reason Device or resource busy; held open by " + named),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find(named), run.err.rfind(named)) << run.err;
  EXPECT_NE(run.err.find(std::string("Hint: close ") + path + " in the program named above"), std::string::npos)
      << run.err;
  close(master);
}

TEST_F(CliRun, CtrlCEndsTheUploadAndFreesThePort) {
  for (const int presses : {1, 2}) {
    SCOPED_TRACE(std::to_string(presses) + " Ctrl-C");
    const std::string image = Image("good.hdf");
    // A pause before each block request keeps the transfer going for a few seconds; a
    // second session keeps the simulator (and its pty) there after the first.
    Sim sim(dir_, {"--image", image, "--block-delay", "200", "--sessions", "2"});
    ASSERT_TRUE(sim.Ready());

    Child cli({kCli, "upload", "--port", sim.Port(), image});
    ASSERT_TRUE(cli.WaitForOut("Starting to transfer data.\n", seconds(60)));
    for (int i = 0; i < presses; ++i) {
      kill(cli.Pid(), SIGINT);
      WaitUntilTaken(cli.Pid(), SIGINT);
    }
    const Finished run = cli.Finish();
    ASSERT_FALSE(run.timed_out) << Show(run);

    if (presses == 1) {
      // The wait that was running gave up, and its location is the exit code.
      std::smatch location;
      ASSERT_TRUE(std::regex_search(run.out, location, std::regex("Error location (\\d+)\\.  "))) << Show(run);
      const int at = std::stoi(location[1]);
      EXPECT_GE(at, 26);  // in the transfer of the blocks
      EXPECT_EQ(run.exit_code, ExitCodeForLocation(at)) << Show(run);
    } else {
      EXPECT_EQ(run.exit_code, 255) << Show(run);
      EXPECT_NE(run.err.find("Ended at once"), std::string::npos) << run.err;
    }

    // Nobody holds the port any more, and it opens again at once, exclusively.
    EXPECT_TRUE(PortHolders(sim.Port()).empty());
    TComErrorInfo error;
    const int fd = OpenExclusive(sim.Port(), error);
    EXPECT_GE(fd, 0) << "error " << error.Code << " " << error.Text;
    if (fd >= 0) CloseExclusive(fd);
    sim.Stop();
    sim.Outcomes();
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
    std::vector<std::string> argv = {kCli, "upload", "--port", "/dev/null", image};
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
    EXPECT_EQ(WEXITSTATUS(status), 255);
  }
}

}  // namespace
}  // namespace zandrel::cli
