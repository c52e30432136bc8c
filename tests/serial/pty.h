#pragma once

// A pseudo-terminal for the serial tests: the port under test opens the slave by its path,
// the test plays the far end on the master.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

#include "tests/serial/pump.h"

namespace zandrel::testing {

class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pseudo-terminal");
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    slave_ = ptsname(master_);
  }
  ~Pty() { CloseMaster(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& SlavePath() const { return slave_; }
  int Master() const { return master_; }
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // Writes all of data at the far end; false when it did not go within the time.
  bool Write(const std::string& data, std::chrono::seconds within = std::chrono::seconds(10)) {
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

  // Reads at the far end until count bytes came or the time is up.
  std::string Read(std::size_t count, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::string got;
    char buffer[65536];
    while (got.size() < count && WaitFor(POLLIN, deadline)) {
      const ssize_t n = read(master_, buffer, std::min(sizeof buffer, count - got.size()));
      if (n > 0)
        got.append(buffer, static_cast<std::size_t>(n));
      else if (n < 0 && errno != EINTR && errno != EAGAIN)
        break;
    }
    return got;
  }

 private:
  bool WaitFor(short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, events, 0};
      const int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0 && (p.revents & events)) return true;
      // POLLHUP alone: no slave is open (yet, or for now); try again shortly.
      if (r > 0) usleep(1000);
      if (r < 0 && errno != EINTR) return false;
    }
  }

  int master_ = -1;
  std::string slave_;
};

}  // namespace zandrel::testing
