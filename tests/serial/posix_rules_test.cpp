// What the Linux serial layer does without a device: the sysfs walk that finds the port
// list's candidates, the port list over a sysfs, proc and dev tree of the test's own
// (consoles, ports this user may not open, extra ports, a held port) with the advice it
// gives, and the stop of the helper thread that waits for modem lines.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "engine/port_access_advice.h"
#include "serial/posix_port_list.h"
#include "serial/posix_signal_woken_thread.h"
#include "tests/support/pty.h"
#include "tests/support/temp_folder.h"

namespace zandrel {
namespace {

namespace fs = std::filesystem;

// A sysfs tty class of our own: only entries with a device link stand for serial hardware,
// and of those not the UART slots whose type is unknown.
TEST(SerialDevicePaths, KeepsEntriesWithADeviceInNaturalOrder) {
  const zandrel::testing::TempFolder folder("zandrel-tty-");
  const fs::path& root = folder.Path();
  const fs::path cls = root / "class" / "tty";
  const fs::path devices = root / "devices";
  fs::create_directories(cls);
  fs::create_directories(devices / "usb1");
  fs::create_directories(devices / "pnp0");
  fs::create_directories(devices / "serial-base");
  // type: serial core's UART kind, "0" for a slot with no UART behind it.
  auto entry = [&](const std::string& name, const char* device, const char* type = nullptr) {
    fs::create_directories(cls / name);
    if (device) fs::create_directory_symlink(devices / device, cls / name / "device");
    if (type) std::ofstream(cls / name / "type") << type << "\n";
  };
  entry("ttyS10", "pnp0");
  entry("ttyUSB0", "usb1");
  entry("ttyS2", "pnp0");
  entry("tty0", nullptr);
  entry("console", nullptr);
  entry("ptmx", nullptr);
  entry("ttyS0", "serial-base", "4");  // a 16550A
  entry("ttyS1", "serial-base", "0");  // empty slots, whatever the driver link says
  entry("ttyS3", "pnp0", "0");

  EXPECT_EQ(SerialDevicePaths(cls.string(), "/devx"),
            (std::vector<std::string>{"/devx/ttyS0", "/devx/ttyS2", "/devx/ttyS10", "/devx/ttyUSB0"}));
  EXPECT_TRUE(SerialDevicePaths((root / "missing").string(), "/dev").empty());
}

// ---- The port list over a tree of the test's own ------------------------------------

// The user the scan runs as when the test runs as root, who would otherwise open
// everything: nobody, in no group but its own.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// One device of a row: its tty name and what stands behind /dev/NAME.
//   "free"           a pty nobody else has open
//   "held"           a pty that another process (the test) has open
//   "denied GROUP"   a device this user may not open, owned by root and GROUP
//   "missing"        a sysfs entry without a device node
struct FakeDevice {
  std::string name;
  std::string kind;
};

struct PortListCase {
  const char* title;
  std::vector<FakeDevice> devices;          // in sysfs's tty class, with a UART behind each
  std::string console_active;               // sys/class/tty/console/active
  std::string proc_consoles;                // proc/consoles
  std::vector<FakeDevice> extra;            // under R/extra/, named in the extra ports
  std::vector<std::string> extra_as_given;  // more extra paths, R/ for the tree's root
  std::vector<std::string> ports;           // expected, R/ for the tree's root
  std::vector<std::string> skipped;         // expected, "skipped R/dev/ttyS0 console" etc.
  std::string advice;                       // expected log line
};

// The tree: R/sys/class/tty/NAME/{device,type}, R/sys/class/tty/console/active,
// R/proc/consoles, R/dev/NAME. Pty masters and held slaves stay open while it lives.
class FakeTree {
 public:
  explicit FakeTree(const PortListCase& c) : root_(folder_.Path()) {
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root_ / "sys/class/tty/console");
    fs::create_directories(root_ / "sys/devices/platform/serial8250");
    fs::create_directories(root_ / "proc");
    fs::create_directories(root_ / "dev");
    fs::create_directories(root_ / "extra");
    std::ofstream(root_ / "sys/class/tty/console/active") << c.console_active << "\n";
    std::ofstream(root_ / "proc/consoles") << c.proc_consoles;
    for (const FakeDevice& d : c.devices) {
      const fs::path entry = root_ / "sys/class/tty" / d.name;
      fs::create_directories(entry);
      fs::create_directory_symlink(root_ / "sys/devices/platform/serial8250", entry / "device");
      std::ofstream(entry / "type") << "4\n";  // a 16550A
      Make(root_ / "dev" / d.name, d.kind);
    }
    for (const FakeDevice& d : c.extra) Make(root_ / "extra" / d.name, d.kind);
  }
  ~FakeTree() {
    for (int fd : open_) close(fd);
  }

  const fs::path& Root() const { return root_; }
  std::string Expand(const std::string& text) const {
    return text.starts_with("R/") ? (root_ / text.substr(2)).string() : text;
  }
  std::string Shorten(std::string text) const {
    const std::string r = root_.string();
    for (std::size_t at; (at = text.find(r)) != std::string::npos;) text.replace(at, r.size(), "R");
    return text;
  }

 private:
  void Make(const fs::path& node, const std::string& kind) {
    if (kind == "free" || kind == "held") {
      auto pty = std::make_unique<zandrel::testing::Pty>();
      // The slave belongs to whoever scans, as a pty of the user's own would.
      if (geteuid() == 0 && chown(pty->SlavePath().c_str(), kNobody, kNoGroup) != 0) ADD_FAILURE() << "chown";
      fs::create_symlink(pty->SlavePath(), node);
      if (kind == "held") {
        // Held as a terminal program holds it: open, and made exclusive.
        const int fd = open(pty->SlavePath().c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0 || ioctl(fd, TIOCEXCL) != 0) ADD_FAILURE() << "cannot hold " << pty->SlavePath();
        open_.push_back(fd);
      }
      ptys_.push_back(std::move(pty));
    } else if (kind.starts_with("denied ")) {
      std::ofstream(node) << "";
      const struct group* g = getgrnam(kind.substr(7).c_str());
      if (g == nullptr || chown(node.c_str(), 0, g->gr_gid) != 0) ADD_FAILURE() << "no group " << kind;
      fs::permissions(node, fs::perms::owner_read | fs::perms::owner_write);
    }
  }

  zandrel::testing::TempFolder folder_{"zandrel-ports-"};
  fs::path root_;
  std::vector<std::unique_ptr<zandrel::testing::Pty>> ptys_;
  std::vector<int> open_;
};

std::string SkipName(PortSkip why) {
  switch (why) {
    case PortSkip::Console:
      return "console";
    case PortSkip::NotAllowed:
      return "not-allowed";
    case PortSkip::Unavailable:
      break;
  }
  return "unavailable";
}

// The scan and its advice, as the lines "port P", "skipped P WHY [ERRNO-NAME] [GROUP]" and
// "advice TEXT". Run as nobody in a child process when the test runs as root (root may
// open every device, and other processes' opens count as holders).
std::vector<std::string> ScanAsAUser(const PortSources& sources) {
  auto scan = [&] {
    const PortScan result = ScanComPorts(sources);
    std::vector<std::string> lines;
    for (const auto& p : result.ports) lines.push_back("port " + p);
    for (const auto& s : result.skipped) {
      std::string line = "skipped " + s.name + " " + SkipName(s.why);
      if (s.error_code == EBUSY) line += " EBUSY";
      if (s.error_code == ENOENT) line += " ENOENT";
      if (s.error_code == EACCES) line += " EACCES";
      if (!s.group.empty()) line += " " + s.group;
      lines.push_back(line);
    }
    lines.push_back("advice " + NoAccessAdvice(result));
    return lines;
  };
  if (geteuid() != 0) return scan();

  int out[2];
  if (pipe(out) != 0) return {"pipe failed"};
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    if (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0) _exit(3);
    std::string text;
    for (const auto& line : scan()) text += line + "\n";
    const bool written = write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(written ? 0 : 4);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"the scanning child failed"};
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const char* const kJoinDialout =
    "belongs to the group dialout: join it with \"sudo usermod -aG dialout $USER\", then log out and in again "
    "(the new group counts from the next login).";

TEST(ScanComPorts, ConsolesNoAccessExtraAndHeldPorts) {
  const std::vector<PortListCase> cases = {
      {"the active console is neither listed nor opened",
       {{"ttyS0", "free"}, {"ttyS1", "free"}},
       "tty0 ttyS0",
       "ttyS0                -W- (EC p a)    4:64\n",
       {},
       {},
       {"R/dev/ttyS1"},
       {"skipped R/dev/ttyS0 console"},
       ""},
      {"a console that only /proc/consoles names",
       {{"ttyS1", "free"}, {"ttyUSB0", "free"}},
       "tty0",
       "tty0                 -WU (EC p  )    4:1\nttyUSB0              -W- (E  p  )  188:0\n",
       {},
       {},
       {"R/dev/ttyS1"},
       {"skipped R/dev/ttyUSB0 console"},
       ""},
      {"a port of the dialout group this user may not open",
       {{"ttyS0", "free"}, {"ttyS1", "denied dialout"}, {"ttyS2", "free"}},
       "ttyS0",
       "",
       {},
       {},
       {"R/dev/ttyS2"},
       {"skipped R/dev/ttyS0 console", "skipped R/dev/ttyS1 not-allowed EACCES dialout"},
       std::string("Not listed, as this user may not open it: R/dev/ttyS1. R/dev/ttyS1 ") + kJoinDialout},
      {"a port that belongs to root alone gets a udev rule, not a group",
       {{"ttyS1", "denied root"}, {"ttyUSB0", "denied dialout"}, {"ttyUSB1", "denied dialout"}},
       "",
       "",
       {},
       {},
       {},
       {"skipped R/dev/ttyS1 not-allowed EACCES root", "skipped R/dev/ttyUSB0 not-allowed EACCES dialout",
        "skipped R/dev/ttyUSB1 not-allowed EACCES dialout"},
       "Not listed, as this user may not open them: R/dev/ttyUSB0, R/dev/ttyUSB1, R/dev/ttyS1. R/dev/ttyUSB0, "
       "R/dev/ttyUSB1 belong to the group dialout: join it with \"sudo usermod -aG dialout $USER\", then log out and "
       "in again (the new group counts from the next login). R/dev/ttyS1 belongs to root alone. Give it to the group "
       "dialout with a udev rule: put the line SUBSYSTEM==\"tty\", KERNEL==\"ttyS1\", GROUP=\"dialout\", "
       "MODE=\"0660\" into /etc/udev/rules.d/70-serial-port.rules, run \"sudo udevadm control --reload && sudo "
       "udevadm trigger\", and join dialout if you are not in it."},
      {"extra ports come after the system's, probed alike, each once",
       {{"ttyS1", "free"}, {"ttyS0", "free"}},
       "ttyS0",
       "",
       {{"pty7", "free"}, {"pty8", "held"}, {"pty9", "denied dialout"}},
       {"R/dev/ttyS1", "R/extra/gone", "R/dev/ttyS0"},
       {"R/dev/ttyS1", "R/extra/pty7"},
       {"skipped R/dev/ttyS0 console", "skipped R/extra/pty8 unavailable EBUSY",
        "skipped R/extra/pty9 not-allowed EACCES dialout", "skipped R/extra/gone unavailable ENOENT"},
       std::string("Not listed, as this user may not open it: R/extra/pty9. R/extra/pty9 ") + kJoinDialout},
      {"a port another program holds is left out without advice",
       {{"ttyS1", "held"}, {"ttyS2", "free"}, {"ttyS3", "missing"}},
       "",
       "",
       {},
       {},
       {"R/dev/ttyS2"},
       {"skipped R/dev/ttyS1 unavailable EBUSY", "skipped R/dev/ttyS3 unavailable ENOENT"},
       ""},
  };
  for (const PortListCase& c : cases) {
    SCOPED_TRACE(c.title);
    bool needs_other_owner = false;
    for (const auto& d : c.devices) needs_other_owner |= d.kind.starts_with("denied");
    for (const auto& d : c.extra) needs_other_owner |= d.kind.starts_with("denied");
    if (needs_other_owner && geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << c.title << ": needs root to make devices owned by root\n";
      continue;
    }
    FakeTree tree(c);
    PortSources sources;
    sources.sys = (tree.Root() / "sys").string();
    sources.proc = (tree.Root() / "proc").string();
    sources.dev = (tree.Root() / "dev").string();
    // The extra devices in the row's order, then the paths given as they are.
    for (const auto& d : c.extra) sources.extra.push_back((tree.Root() / "extra" / d.name).string());
    for (const auto& path : c.extra_as_given) sources.extra.push_back(tree.Expand(path));

    std::vector<std::string> expected;
    for (const auto& p : c.ports) expected.push_back("port " + p);
    expected.insert(expected.end(), c.skipped.begin(), c.skipped.end());
    expected.push_back("advice " + c.advice);

    std::vector<std::string> got;
    for (const auto& line : ScanAsAUser(sources)) got.push_back(tree.Shorten(line));
    EXPECT_EQ(got, expected);
  }
}

TEST(ScanComPorts, ExtraPortsFromTheEnvironment) {
  const struct {
    const char* value;
    std::vector<std::string> paths;
  } cases[] = {
      {"/dev/pts/3", {"/dev/pts/3"}},
      {"/tmp/a:/tmp/b", {"/tmp/a", "/tmp/b"}},
      {":/tmp/a::/tmp/b:", {"/tmp/a", "/tmp/b"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("ZANDREL_EXTRA_PORTS", c.value, 1);
    const PortSources sources = PortSources::FromEnvironment();
    EXPECT_EQ(sources.extra, c.paths);
    EXPECT_EQ(sources.sys, "/sys");
    EXPECT_EQ(sources.proc, "/proc");
  }
  unsetenv("ZANDREL_EXTRA_PORTS");
  EXPECT_TRUE(PortSources::FromEnvironment().extra.empty());
}

// The modem-line helper sits in a call that only a signal ends (here a read of a pipe
// nobody writes to). The program may have set the wake signal to be ignored, or given it
// a handler with SA_RESTART; the stop must end the helper all the same.
TEST(SignalWokenThread, StopEndsTheBlockingCallWhateverThePriorDisposition) {
  struct Prior {
    const char* name;
    void (*handler)(int);
    int flags;
  } priors[] = {{"ignored", SIG_IGN, 0}, {"restarting handler", [](int) {}, SA_RESTART}, {"default", SIG_DFL, 0}};
  for (const auto& prior : priors) {
    SCOPED_TRACE(prior.name);
    struct sigaction sa {
    }, old{};
    sa.sa_handler = prior.handler;
    sa.sa_flags = prior.flags;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(WakeSignal(), &sa, &old), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);

    TSignalWokenThread helper;
    auto calls = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(helper.Start([in = pipe_fds[0], calls] {
      ++*calls;
      char byte;
      return read(in, &byte, 1) < 0 && errno == EINTR;
    }));
    // Stop only once the helper is in its call (or about to enter it).
    while (*calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(helper.Stop()) << "left in its call after the time limit";
    // What the step owned (for the modem lines, a duplicate of the port's descriptor
    // that would keep the port locked) is gone with the stop.
    EXPECT_EQ(calls.use_count(), 1);

    // A helper left behind ends here, as its read then sees the end of the pipe.
    close(pipe_fds[1]);
    close(pipe_fds[0]);
    sigaction(WakeSignal(), &old, nullptr);
  }
}

}  // namespace
}  // namespace zandrel
