// peer_host PORT IMAGE: the simplest host that uploads an image to the recorder, as a
// yardstick for the engine. One thread, plain termios, blocking writes, and one select()
// per byte it waits for (for the time-out) followed by a one-byte read. No worker
// thread, no hand-over, no window: every byte the recorder sends is answered straight
// from the read that returned it.
//
// The exchange, from the host's side:
//   the recorder announces STX 0x40 ETX        host ACKs each byte
//   host answers STX 0x41 ETX                  recorder ACKs each byte
//   then, until the recorder says STX 0x43 ETX (each byte ACKed by the host):
//     request STX 0x42 len_hi len_lo pos_hi pos_mid pos_lo ETX    host ACKs each byte
//     host sends STX (ACK), the requested bytes as 128-byte chunks each answered with
//     ACK, or 2 for "send that chunk again", then ETX (ACK)
// The leading bytes and the header are requested like blocks; being shorter than a
// chunk, each goes out as one piece with one ACK, which is what the recorder expects.
//
// Exit code 0 after the completion frame, 1 on any failure (the reason on stderr).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kResend = 0x02;
constexpr std::uint8_t kAnnounce = 0x40;
constexpr std::uint8_t kAnswer = 0x41;
constexpr std::uint8_t kRequest = 0x42;
constexpr std::uint8_t kDone = 0x43;
constexpr std::size_t kChunk = 128;

// The recorder is switched on by hand after the host is ready; later bytes follow at
// once, so a short wait tells a dead line.
constexpr int kFirstByteSeconds = 60;
constexpr int kByteSeconds = 2;

struct Failure {
  std::string what;
};

int g_fd = -1;

// The next byte from the recorder, or a Failure after `seconds` of silence.
std::uint8_t ReadByte(int seconds, const char* what) {
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(g_fd, &readable);
    timeval limit{seconds, 0};
    const int ready = select(g_fd + 1, &readable, nullptr, nullptr, &limit);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw Failure{std::string("select: ") + std::strerror(errno)};
    if (ready == 0) throw Failure{std::string("no byte from the recorder at ") + what};
    std::uint8_t value = 0;
    const ssize_t n = read(g_fd, &value, 1);
    if (n == 1) return value;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    throw Failure{std::string("the port closed at ") + what};
  }
}

void WriteAll(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(g_fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure{std::string("write: ") + std::strerror(errno)};
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void WriteByte(std::uint8_t value) { WriteAll(&value, 1); }

// A byte of the recorder's frame, answered with ACK; the value it had.
std::uint8_t Take(const char* what, int seconds = kByteSeconds) {
  const std::uint8_t value = ReadByte(seconds, what);
  WriteByte(kAck);
  return value;
}

void TakeExpected(std::uint8_t expected, const char* what, int seconds = kByteSeconds) {
  const std::uint8_t value = ReadByte(seconds, what);
  if (value != expected) {
    throw Failure{std::string("at ") + what + " wanted " + std::to_string(expected) + " got " + std::to_string(value)};
  }
  WriteByte(kAck);
}

// A byte of the host's frame, then the recorder's ACK for it.
void Give(std::uint8_t value, const char* what) {
  WriteByte(value);
  const std::uint8_t answer = ReadByte(kByteSeconds, what);
  if (answer != kAck) throw Failure{std::string("at ") + what + " wanted ACK got " + std::to_string(answer)};
}

void OpenPort(const char* path) {
  g_fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (g_fd < 0) throw Failure{std::string("open ") + path + ": " + std::strerror(errno)};
  termios line{};
  if (tcgetattr(g_fd, &line) != 0) throw Failure{std::string("tcgetattr: ") + std::strerror(errno)};
  cfmakeraw(&line);
  cfsetispeed(&line, B115200);
  cfsetospeed(&line, B115200);
  line.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
  line.c_cflag |= CLOCAL | CREAD | CS8;
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
  if (tcsetattr(g_fd, TCSANOW, &line) != 0) throw Failure{std::string("tcsetattr: ") + std::strerror(errno)};
  tcflush(g_fd, TCIOFLUSH);
  // The recorder's cable wants DTR and RTS low; a pseudo-terminal has no modem lines
  // and refuses, which changes nothing.
  const int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(g_fd, TIOCMBIC, &lines);
}

void Upload(const std::vector<std::uint8_t>& image) {
  TakeExpected(kStx, "announce.stx", kFirstByteSeconds);
  TakeExpected(kAnnounce, "announce.cmd");
  TakeExpected(kEtx, "announce.etx");
  Give(kStx, "answer.stx");
  Give(kAnswer, "answer.cmd");
  Give(kEtx, "answer.etx");

  for (;;) {
    TakeExpected(kStx, "request.stx");
    const std::uint8_t command = Take("request.cmd");
    if (command == kDone) {
      TakeExpected(kEtx, "done.etx");
      return;
    }
    if (command != kRequest) throw Failure{"unknown command " + std::to_string(command)};
    std::size_t length = Take("request.len_hi");
    length = length << 8 | Take("request.len_lo");
    std::size_t position = Take("request.pos_hi");
    position = position << 8 | Take("request.pos_mid");
    position = position << 8 | Take("request.pos_lo");
    TakeExpected(kEtx, "request.etx");
    if (position + length > image.size()) {
      throw Failure{"request beyond the image: " + std::to_string(length) + " at " + std::to_string(position)};
    }

    Give(kStx, "data.stx");
    for (std::size_t offset = 0; offset < length; offset += kChunk) {
      const std::size_t size = std::min(kChunk, length - offset);
      const std::uint8_t* chunk = image.data() + position + offset;
      WriteAll(chunk, size);
      std::uint8_t answer = ReadByte(kByteSeconds, "chunk");
      if (answer == kResend) {
        WriteAll(chunk, size);
        answer = ReadByte(kByteSeconds, "chunk");
      }
      if (answer != kAck) throw Failure{"chunk answered with " + std::to_string(answer)};
    }
    Give(kEtx, "data.etx");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: peer_host PORT IMAGE\n");
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (!file || image.empty()) {
    std::fprintf(stderr, "peer_host: cannot read %s\n", argv[2]);
    return 1;
  }
  try {
    OpenPort(argv[1]);
    Upload(image);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "peer_host: %s\n", failure.what.c_str());
    if (g_fd >= 0) close(g_fd);
    return 1;
  }
  // Let the last ACK reach the line before the port goes.
  tcdrain(g_fd);
  close(g_fd);
  return 0;
}
