// zandrel-cli where what a run writes beside the port fails or is refused, and where the
// port is held by someone else: the built program against the built simulator on a
// pseudo-terminal.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/image.h"
#include "tests/support/child_process.h"
#include "tests/support/pty.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_folder.h"

namespace zandrel::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::Finished;
using testing::SimProcess;

const std::string kCli = ZANDREL_CLI_PATH;

std::string Show(const Finished& run) {
  return "exit " + std::to_string(run.exit_code) + (run.timed_out ? " (timed out)" : "") + "\n--- stdout\n" + run.out +
         "--- stderr\n" + run.err;
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// A file system of 64 KiB of its own (tmpfs), for a disk that fills up. Mounting takes
// root (or CAP_SYS_ADMIN); without it Mounted() is false and Why() says so.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& where) : path_(where) {
    fs::create_directories(path_);
    if (mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k") == 0) {
      mounted_ = true;
    } else {
      why_ = "cannot mount a tmpfs at " + path_.string() + ": " + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  const fs::path& Path() const { return path_; }

  // Writes a file until the disk is full.
  void Fill() const {
    std::ofstream out(path_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }

 private:
  fs::path path_;
  bool mounted_ = false;
  std::string why_;
};

class CliReliability : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace("zandrel-cli-");
    dir_ = folder_->Path();
  }
  void TearDown() override { folder_.reset(); }

  std::string Image(const std::string& name, std::uint32_t content) {
    const std::string path = (dir_ / name).string();
    sim::SaveImage(path, sim::MakeImage(content, 7));
    return path;
  }

  std::optional<testing::TempFolder> folder_;
  fs::path dir_;
};

// A debug copy that cannot be written (a full disk) is a diagnostic lost, not a failed
// upload: it is told once, the recorder gets the whole image, the closing words and exit
// code 0 follow, and the trace ends "finished". Whether the disk fills mid-upload (the
// copy of a large image) or only at the copy's last write (a small one, on a disk full
// from the start, with everything still in the buffer).
TEST_F(CliReliability, DebugCopyThatCannotBeWrittenNeverStopsTheUpload) {
  struct {
    const char* name;
    std::uint32_t content;
    bool full_from_the_start;
  } cases[] = {
      {"the disk fills mid-upload", 200000, false},
      {"the copy fails at its close", 4500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SmallDisk disk(dir_ / (std::string("disk-") + (c.full_from_the_start ? "full" : "empty")));
    if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
    if (c.full_from_the_start) disk.Fill();
    const std::string image = Image("good.hdf", c.content);
    SimProcess sim(dir_, {"--image", image});
    ASSERT_TRUE(sim.Ready());
    const std::string copy = (disk.Path() / "sent.kvl").string();
    const std::string trace = (dir_ / "run.trace").string();
    const Finished run = testing::Run(
        {kCli, "upload", "-q", "--yes", "--debug-copy", copy, "--trace", trace, "--port", sim.Port(), image});
    EXPECT_EQ(run.exit_code, 0) << Show(run);
    EXPECT_EQ(Count(run.err, "Warning: cannot write the debug copy " + copy +
                                 ": No space left on device; the upload goes on without it (the copy ends early)."),
              1u)
        << run.err;
    EXPECT_EQ(run.err.find("I/O error"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Sent "), std::string::npos) << "the summary: " << run.err;

    const testing::SimReport& report = sim.Finish();
    const nlohmann::json session = report.LastSession();
    EXPECT_EQ(session.value("outcome", ""), "ok") << report.text;
    EXPECT_EQ(session.value("received_size", -1), static_cast<std::int64_t>(c.content + sim::kImagePrefix))
        << report.text;
    EXPECT_EQ(session.value("first_difference", 0), -1) << report.text;

    const std::string traced = FileText(trace);
    EXPECT_NE(traced.find(" end finished\n"), std::string::npos) << traced.substr(traced.size() - 300);
    EXPECT_NE(traced.find(" exit 0\n"), std::string::npos);
    // As far as it got, the copy is what was sent.
    const std::string sent = FileText(copy);
    EXPECT_LT(sent.size(), c.content + 20u);
    EXPECT_TRUE(FileText(image).starts_with(sent));
    fs::remove(sim.Port());
  }
}

// A terminal program's plain hold on a port: a process of its own, named `name`, with
// the port open and nothing read. Ends with the object.
class PlainHolder {
 public:
  PlainHolder(const std::string& path, const char* name) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_NAME, name);
      // Nothing of the test's: a process with the line's master is its far end.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != ready[1] && fd != release[0]) close(fd);
      const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      const char told = fd >= 0 ? 'y' : 'n';
      if (write(ready[1], &told, 1) != 1) _exit(2);
      char end;
      while (read(release[0], &end, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char told = 'n';
    opened_ = read(ready[0], &told, 1) == 1 && told == 'y';
    close(ready[0]);
  }
  ~PlainHolder() {
    if (release_ >= 0) close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  PlainHolder(const PlainHolder&) = delete;
  PlainHolder& operator=(const PlainHolder&) = delete;

  bool Opened() const { return opened_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool opened_ = false;
};

// Counts the opens of a file from now on (inotify's IN_OPEN).
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, path.c_str(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  int Opens() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) ++opens_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens_;
  }

 private:
  int fd_;
  int opens_ = 0;
};

int BytesWaiting(int fd) {
  int count = -1;
  return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// A port that a terminal program holds is the other program's: a run refuses it, and the
// port list shows it as held, both naming the holder, and neither so much as opens it:
// its input (17 bytes the far end sent and the holder has not read yet) stays, and an
// open would raise DTR and RTS on a real line.
TEST_F(CliReliability, APortHeldPlainlyIsNeitherOpenedNorTouched) {
  testing::Pty pty;
  pty.MakeRaw();
  const std::string port = pty.SlavePath();
  // The far end's own look at the slave's input (a process with the master too is the
  // line's far end, not a holder).
  const int look = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(look, 0);
  PlainHolder holder(port, "term-holder");
  ASSERT_TRUE(holder.Opened());
  const std::string pending = "seventeen bytes..";
  ASSERT_TRUE(pty.Write(pending));
  for (int i = 0; i < 500 && BytesWaiting(look) < 17; ++i) usleep(2000);
  ASSERT_EQ(BytesWaiting(look), 17);

  OpenWatch watch(port);
  const std::string named = "held open by process " + std::to_string(holder.Pid()) + " (term-holder)";
  const std::string image = Image("good.hdf", 5000);
  for (const std::string& command : {"upload", "cable-test"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> argv = {kCli, command, "--yes", "--port", port};
    if (command == "upload") argv.push_back(image);
    const Finished run = testing::Run(argv);
    EXPECT_EQ(run.exit_code, 255) << Show(run);
    EXPECT_NE(run.err.find("Device or resource busy; " + named), std::string::npos) << run.err;
  }
  const Finished listed = testing::Run({"/usr/bin/env", "ZANDREL_EXTRA_PORTS=" + port, kCli, "ports", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << Show(listed);
  bool found = false;
  for (const auto& entry : nlohmann::json::parse(listed.out)) {
    if (entry.value("path", "") != port) continue;
    found = true;
    EXPECT_EQ(entry.value("usable", true), false);
    EXPECT_EQ(entry.value("reason", ""), "held");
    EXPECT_NE(entry.value("detail", "").find(named), std::string::npos) << entry.dump();
  }
  EXPECT_TRUE(found) << listed.out;

  EXPECT_EQ(watch.Opens(), 0) << "the held port was opened";
  EXPECT_EQ(BytesWaiting(look), 17) << "the holder's input was emptied";
  close(look);
}

// A run that is killed (SIGKILL: no code of its own runs) leaves a pseudo-terminal's slave
// exclusive for as long as the far end keeps the line. Root's next run sees that no one
// holds the port and takes it; an ordinary user's, which the exclusive mode keeps out,
// says what it probably is and what to do.
TEST_F(CliReliability, AfterARunWasKilledTheNextOneTakesThePortOrSaysWhy) {
  testing::Pty pty;
  pty.MakeRaw();
  const std::string port = pty.SlavePath();
  chmod(port.c_str(), 0666);
  // The loop-back plug: whatever comes is sent back.
  std::atomic<bool> echo{true};
  std::atomic<int> echoed{0};
  std::thread plug([&] {
    while (echo) {
      pollfd p{pty.Master(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
      char bytes[512];
      const ssize_t n = read(pty.Master(), bytes, sizeof bytes);
      if (n > 0 && write(pty.Master(), bytes, static_cast<std::size_t>(n)) == n) echoed += static_cast<int>(n);
    }
  });
  {
    testing::Child killed({kCli, "cable-test", "--yes", "--port", port});
    for (int i = 0; i < 1000 && echoed == 0; ++i) usleep(5000);
    ASSERT_GT(echoed.load(), 0) << "the run did not start";
    kill(killed.Pid(), SIGKILL);
    killed.Finish(seconds(30));
  }

  if (geteuid() == 0) {
    // An ordinary user's run: refused by the exclusive mode it cannot pass.
    const Finished user = testing::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kCli,
                                        "cable-test", "--yes", "--port", port});
    EXPECT_EQ(user.exit_code, 255) << Show(user);
    EXPECT_NE(user.err.find("Device or resource busy; no program this user can see holds it: probably a program "
                            "that ended without releasing it (reopen the far end of the line, or unplug the adapter "
                            "and plug it in again), or one of another user"),
              std::string::npos)
        << user.err;
    EXPECT_EQ(user.err.find("/proc does not tell which"), std::string::npos) << user.err;
  }

  // Root's (or the same user's, where the test does not run as root) next run.
  const Finished next = testing::Run({kCli, "cable-test", "--yes", "--port", port});
  if (geteuid() == 0) {
    EXPECT_EQ(next.exit_code, 0) << Show(next);
    EXPECT_NE(next.err.find("The serial port and cable appear to be working."), std::string::npos) << next.err;
  } else {
    EXPECT_NE(next.err.find("probably a program that ended without releasing it"), std::string::npos) << next.err;
  }
  echo = false;
  plug.join();
}

// Writing the log and the trace where a script wants them: /dev/null, and a pipe that a
// reader takes them from, as the run goes.
TEST_F(CliReliability, LogAndTraceGoToDevNullAndToAFifoWithAReader) {
  const std::string image = Image("good.hdf", 5000);
  SimProcess sim(dir_, {"--image", image});
  ASSERT_TRUE(sim.Ready());
  const std::string fifo = (dir_ / "trace-pipe").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader is there before the run looks at the FIFO, and reads until the writer has
  // come and gone.
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string traced;
  std::thread reader([&] {
    const auto give_up = std::chrono::steady_clock::now() + seconds(120);
    while (std::chrono::steady_clock::now() < give_up) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char bytes[4096];
      const ssize_t n = read(fd, bytes, sizeof bytes);
      if (n > 0) traced.append(bytes, static_cast<std::size_t>(n));
      if (n == 0 && !traced.empty()) break;
      if (n == 0) usleep(10000);  // no writer yet
    }
  });
  const Finished run =
      testing::Run({kCli, "upload", "-q", "--yes", "--log", "/dev/null", "--trace", fifo, "--port", sim.Port(), image});
  reader.join();
  close(fd);
  EXPECT_EQ(run.exit_code, 0) << Show(run);
  EXPECT_TRUE(traced.starts_with("zandrel-trace 1\n")) << traced.substr(0, 200);
  EXPECT_NE(traced.find(" end finished\n"), std::string::npos);
  sim.Finish();
  fs::remove(sim.Port());
}

}  // namespace
}  // namespace zandrel::cli
