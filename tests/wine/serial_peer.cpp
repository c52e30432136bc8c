// The far end of a COM port that Wine maps to a pseudo-terminal, for the Windows serial
// tests. Makes a pty, links its slave at LINK, and plays one part on the master until
// killed:
//   serial_peer echo LINK    sends every byte back as it comes
//   serial_peer flood LINK   sends 0, 1, ..., 250, 0, 1, ... as fast as the pty takes
//                            them, and reads away whatever comes
// The slave stays open here too, raw, so that the master never sees the hang-up of a
// Windows program closing the port (which would end its reads and writes) and a new
// opening finds the line as before.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kFloodCycle = 251;  // a prime, so that no block size lines up with it

int Fail(const char* what) {
  std::fprintf(stderr, "serial_peer: %s: %s\n", what, std::strerror(errno));
  return 1;
}

void Echo(int master) {
  char buffer[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EINTR) usleep(1000);
      continue;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(master, buffer + done, static_cast<std::size_t>(n - done));
      if (w > 0) {
        done += w;
      } else {
        pollfd out{master, POLLOUT, 0};
        poll(&out, 1, 100);
      }
    }
  }
}

void Flood(int master) {
  std::string cycle;
  for (int i = 0; i < kFloodCycle; ++i) cycle += static_cast<char>(i);
  std::size_t at = 0;
  char scrap[4096];
  for (;;) {
    pollfd p{master, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
    if (p.revents & POLLIN) {
      [[maybe_unused]] const ssize_t r = read(master, scrap, sizeof scrap);
    }
    if (p.revents & POLLOUT) {
      const ssize_t w = write(master, cycle.data() + at, cycle.size() - at);
      if (w > 0) at = (at + static_cast<std::size_t>(w)) % cycle.size();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "echo") != 0 && std::strcmp(argv[1], "flood") != 0)) {
    std::fprintf(stderr, "usage: serial_peer echo|flood LINK\n");
    return 2;
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return Fail("posix_openpt");
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  const std::string slave_path = ptsname(master);
  const int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return Fail("open slave");
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);

  const std::string temp = std::string(argv[2]) + ".new";
  unlink(temp.c_str());
  if (symlink(slave_path.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), argv[2]) != 0) return Fail("link");

  if (std::strcmp(argv[1], "echo") == 0)
    Echo(master);
  else
    Flood(master);
  return 0;
}
