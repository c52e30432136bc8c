/*
 * Starts a program with posix_spawn and gathers what it writes through pipes or a pseudo-terminal.
 * The constructor leaves the parent holding the reading ends, and Collect is the one loop that
 * drains them, for WaitForOut, WaitForErr and Finish alike. Text accumulates in result_, so a wait
 * can be met by output that an earlier call collected. Finish comes last: it reaps the child and
 * clears pid_, which leaves the destructor only descriptors to close.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace zandrel::testing {

Child::Child(const std::vector<std::string>& argv, Stream stdin_kind, Stream stderr_kind, int columns) {
  int out_pipe[2], err_pipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of spawned programs; a stray copy of a write end would hold
  // back the end of the output. The dup2 actions below give the child copies without the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int terminal_slave = -1;
  if (stdin_kind == Stream::Terminal || stderr_kind == Stream::Terminal) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    if (openpty(&terminal_fd_, &terminal_slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
    fcntl(terminal_fd_, F_SETFD, FD_CLOEXEC);
    fcntl(terminal_slave, F_SETFD, FD_CLOEXEC);
  }
  if (stderr_kind == Stream::Pipe && pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_kind == Stream::Terminal) {
    posix_spawn_file_actions_adddup2(&actions, terminal_slave, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  if (stderr_kind == Stream::Terminal) {
    posix_spawn_file_actions_adddup2(&actions, terminal_slave, STDERR_FILENO);
    err_on_terminal_ = true;
  } else {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  }

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] must be a usable path. It returns an error
  // number, hence the test against 0.
  const int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end or the slave open, reading would never reach the end of the
  // output.
  close(out_pipe[1]);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  if (terminal_slave >= 0) close(terminal_slave);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_on_terminal_ ? terminal_fd_ : err_pipe[0];
}

Child::~Child() {
  // After Finish pid_ is -1, and kill(-1, ...) would signal every process we may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0 && err_fd_ != terminal_fd_) close(err_fd_);
  if (terminal_fd_ >= 0) close(terminal_fd_);
}

void Child::Type(const std::string& text) {
  if (write(terminal_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot type to the child's terminal");
  }
}

void Child::Resize(int columns) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  if (ioctl(terminal_fd_, TIOCSWINSZ, &size) != 0) throw std::runtime_error("cannot resize the child's terminal");
  // The child is not in the terminal's foreground process group, so the kernel does not
  // tell it.
  kill(pid_, SIGWINCH);
}

// Reads both streams whichever one is searched, so the child cannot stall on a full pipe. A null
// `until` means reading until both have ended.
void Child::Collect(std::chrono::steady_clock::time_point deadline, const std::string* until, bool in_err) {
  for (;;) {
    // Searches all the text so far, so "ready" is found even when it arrives as "rea" and "dy".
    if (until != nullptr && (in_err ? result_.err : result_.out).find(*until) != std::string::npos) return;
    if (out_fd_ < 0 && err_fd_ < 0) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result_.timed_out = true;
      return;
    }
    // poll ignores a negative descriptor and zeroes its revents, so a stream that has ended drops
    // out.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return;
    int* fd_of[2] = {&out_fd_, &err_fd_};
    std::string* text_of[2] = {&result_.out, &result_.err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        text_of[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of the output (a terminal reports EIO once the child's side is closed).
        if (fds[i].fd != terminal_fd_) close(fds[i].fd);
        *fd_of[i] = -1;
      }
    }
  }
}

bool Child::WaitForOut(const std::string& text, std::chrono::seconds limit) {
  Collect(std::chrono::steady_clock::now() + limit, &text);
  return result_.out.find(text) != std::string::npos;
}

bool Child::WaitForErr(const std::string& text, std::chrono::seconds limit) {
  Collect(std::chrono::steady_clock::now() + limit, &text, true);
  return result_.err.find(text) != std::string::npos;
}

Finished Child::Finish(std::chrono::seconds limit) {
  // One deadline covers output and exit: with a limit of 120 s, output that ends after 100 s
  // leaves 20 s for the exit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Collect(deadline, nullptr);
  // A terminal's master stays readable-at-end only once every slave holder is gone, so
  // the exit is waited for apart from the output.
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result_.timed_out = true;
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(20000);
  }
  // The process is reaped and its number may be reused, so the destructor must not signal it.
  pid_ = -1;
  result_.exit_code = WIFEXITED(status) && !result_.timed_out ? WEXITSTATUS(status) : -1;
  return result_;
}

Finished Run(const std::vector<std::string>& argv) { return Child(argv).Finish(); }

}  // namespace zandrel::testing
