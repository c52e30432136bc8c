#include "sim/presence.h"

#include <dirent.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>

#include "sim/deadline.h"

namespace zandrel::sim {

namespace {

// How long a slave that /proc shows nobody holding may stay open on the master's
// count before it is taken for held by a process whose descriptors we may not see.
constexpr std::chrono::milliseconds kUnseenHolderWait{250};

// The pause between two looks at /proc that must agree, in microseconds.
constexpr useconds_t kSettle = 1000;

struct Descriptor {
  long pid;
  int fd;
};

bool IsNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// Whether two descriptors are one open file (dup, or inherited over fork): such
// descriptors neither open nor close anything of their own, and the notices count
// open files. Without kcmp (not built in, or not allowed) each descriptor counts.
bool SameFile(const Descriptor& a, const Descriptor& b) {
#ifdef SYS_kcmp
  return syscall(SYS_kcmp, a.pid, b.pid, KCMP_FILE, a.fd, b.fd) == 0;
#else
  return false;
#endif
}

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

Dir OpenDir(const std::string& path) { return Dir(opendir(path.c_str()), closedir); }

}  // namespace

Passage Replay(int before, const std::vector<Notice>& notices, int now) {
  std::vector<Notice> runs;
  for (Notice notice : notices)
    if (runs.empty() || runs.back() != notice) runs.push_back(notice);
  Passage passage;
  passage.open_files = now;
  if (runs.empty()) {
    passage.visits = before == 0 && now > 0;
    passage.emptied = before > 0 && now == 0;
    return passage;
  }
  const std::size_t last = runs.size() - 1;
  // Whether the device was closed at the end of close run j. Each run stands for one
  // open or close at least, so a close run that begins the notices leaves at most
  // `before` - 1 files open, and one just before a final run of opens `now` - 1.
  auto closed_after = [&](std::size_t j) {
    if (j == last) return now == 0;
    if (j == 0 && before <= 1) return true;
    return j + 1 == last && now <= 1;
  };
  bool open = before > 0;
  for (std::size_t i = 0; i <= last; ++i) {
    if (runs[i] == Notice::Open) {
      if (!open) ++passage.visits;
      open = true;
    } else {
      const bool closed = closed_after(i);
      if (open && closed) passage.emptied = true;
      // Open at the end without an open among the notices: a file the look before
      // did not see.
      if (!open && !closed) ++passage.visits;
      open = !closed;
    }
  }
  // An open whose notice came may not show in /proc yet: the kernel tells of it just
  // before it hands out the descriptor.
  if (runs[last] == Notice::Open) passage.open_files = std::max(now, 1);
  return passage;
}

Presence::Presence(const std::string& path, int master)
    : notices_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), master_(master) {
  if (!notices_) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  if (stat(path.c_str(), &device_) != 0 || inotify_add_watch(notices_.Get(), path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    const int error = errno;  // before the message's string is built
    throw std::system_error(error, std::generic_category(), "watching " + path);
  }
  name_ = path.substr(path.find_last_of('/') + 1);
}

void Presence::Update() {
  std::vector<Notice> notices;
  if (!ReadNotices(notices)) return;
  // A look stands for the state after the notices read once a second look a moment
  // later finds the same and no notice came in between. The kernel tells of an open
  // just before the descriptor shows, and of a close just after the descriptor went:
  // a look taken meanwhile would count one without the other.
  int now = CountOpenFiles();
  for (;;) {
    usleep(kSettle);
    const bool more = ReadNotices(notices);
    const int again = CountOpenFiles();
    if (!more && again == now) break;
    now = again;
  }
  if (!notices.empty() && notices.back() == Notice::Close && now == 0) now = ConfirmClosed(notices);
  const Passage passage = Replay(open_files_, notices, now);
  open_files_ = passage.open_files;
  visits_ += passage.visits;
  if (passage.emptied) left_ = true;
}

// Appends the notices that have come; false when none had.
bool Presence::ReadNotices(std::vector<Notice>& notices) {
  alignas(inotify_event) char buffer[4096];
  bool any = false;
  for (;;) {
    const ssize_t n = read(notices_.Get(), buffer, sizeof buffer);
    if (n <= 0) return any;
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->mask & IN_OPEN) notices.push_back(Notice::Open);
      if (event->mask & IN_CLOSE) notices.push_back(Notice::Close);
      any = true;  // an overflow of the queue, too, calls for a look
      at += sizeof(inotify_event) + event->len;
    }
  }
}

// The files open on the device now, as /proc shows them: a descriptor's entry under
// /proc/PID/fd stats as the file it is open on, whatever name it was opened by.
// Processes whose descriptors we may not look at (other users', unless we are root)
// are left out. The simulator's own process is looked at like any other: the sim
// never opens the slave, and in-process tests open it from there as the host.
int Presence::CountOpenFiles() const {
  std::vector<Descriptor> found;
  const Dir processes = OpenDir("/proc");
  if (!processes) return 0;
  while (const dirent* process = readdir(processes.get())) {
    if (!IsNumber(process->d_name)) continue;
    const std::string dir = std::string("/proc/") + process->d_name + "/fd/";
    const Dir fds = OpenDir(dir);
    if (!fds) continue;  // gone meanwhile, or not ours to look into
    while (const dirent* entry = readdir(fds.get())) {
      if (!IsNumber(entry->d_name)) continue;
      const std::string link = dir + entry->d_name;
      // Only what the link names like the device is stat'ed: a stat asks the file's own
      // file system, which for a network or user-space one may take its time.
      char target[PATH_MAX];
      const ssize_t length = readlink(link.c_str(), target, sizeof target);
      if (length < 0 && errno == EACCES) break;  // not ours to look into: none of them
      if (length <= 0) continue;
      const std::string_view text(target, static_cast<std::size_t>(length));
      if (!text.ends_with(name_) || text.size() <= name_.size() || text[text.size() - name_.size() - 1] != '/') {
        continue;
      }
      struct stat st {};
      // A pty's number names it only within its devpts instance (a container has its
      // own), so the instance must match too.
      if (stat(link.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != device_.st_rdev ||
          st.st_dev != device_.st_dev) {
        continue;
      }
      found.push_back({std::strtol(process->d_name, nullptr, 10), std::atoi(entry->d_name)});
    }
  }
  int files = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const bool shared = std::any_of(found.begin(), found.begin() + static_cast<long>(i),
                                    [&](const Descriptor& earlier) { return SameFile(earlier, found[i]); });
    if (!shared) ++files;
  }
  return files;
}

// Nothing open in /proc just after a close is not yet the end: the closing file may
// still be on its way out (the notice comes before the tty lets it go), or an opening
// may not have its descriptor yet (the notice comes before that, too). The master
// knows when no slave is open at all; until it says so, /proc is looked at again. The
// number of files open is returned.
int Presence::ConfirmClosed(std::vector<Notice>& notices) {
  const auto give_up = Clock::now() + kUnseenHolderWait;
  for (;;) {
    if (NoSlaveOpen()) return 0;
    if (Clock::now() >= give_up) return 1;  // by someone whose descriptors we cannot see
    usleep(1000);
    ReadNotices(notices);
    const int now = CountOpenFiles();
    if (now > 0 || notices.back() == Notice::Open) return now;
  }
}

// Whether the master shows that no slave is open (once one has been).
bool Presence::NoSlaveOpen() const {
  pollfd master{master_, POLLIN, 0};
  return poll(&master, 1, 0) > 0 && (master.revents & POLLHUP) != 0;
}

}  // namespace zandrel::sim
