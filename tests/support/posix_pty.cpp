/*
 * Opens the master side of a pseudo-terminal, keeps the slave's path in slave_, and moves bytes
 * through the master under time limits. Write and Read turn their limit into one deadline for the
 * whole transfer and call WaitFor before each step.
 */
#include "tests/support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace zandrel::testing {

Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    // The destructor does not run when a constructor throws, so the master is closed here.
    CloseMaster();
    throw std::runtime_error("no pseudo-terminal");
  }
  // Without O_NONBLOCK, a large write could block past the deadline even after poll reported room.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    CloseMaster();
    throw std::runtime_error("no name for the pseudo-terminal");
  }
  slave_ = name;
}

Pty::~Pty() { CloseMaster(); }

void Pty::CloseMaster() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

// Raw mode turns off echo, line buffering and output translation such as "\n" to "\r\n", so bytes
// pass unchanged.
void Pty::MakeRaw() {
  termios line{};
  tcgetattr(master_, &line);
  cfmakeraw(&line);
  tcsetattr(master_, TCSANOW, &line);
}

bool Pty::Write(const std::string& data, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::size_t done = 0;
  while (done < data.size()) {
    if (!WaitFor(POLLOUT, deadline)) return false;
    const ssize_t n = write(master_, data.data() + done, data.size() - done);
    if (n > 0)
      done += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR && errno != EAGAIN)
      return false;
  }
  return true;
}

std::string Pty::Read(std::size_t count, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string got;
  char buffer[65536];
  while (got.size() < count && WaitFor(POLLIN, deadline)) {
    // Never takes more than was asked: with count 10 and 4 bytes held, it requests at most 6. A
    // short result means the deadline or an error came first.
    const ssize_t n = read(master_, buffer, std::min(sizeof buffer, count - got.size()));
    if (n > 0)
      got.append(buffer, static_cast<std::size_t>(n));
    else if (n < 0 && errno != EINTR && errno != EAGAIN)
      break;
  }
  return got;
}

bool Pty::WaitFor(short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, events, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    // Tested before the hang-up case, so data still queued after the slave closes is delivered.
    if (r > 0 && (p.revents & events)) return true;
    // POLLHUP alone: no slave is open (yet, or for now); try again shortly.
    if (r > 0) usleep(1000);
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace zandrel::testing
