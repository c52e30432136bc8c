#include "sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

namespace zandrel::sim {

// Who has the slave device open, from the kernel's open and close notices for it.
// The master alone cannot tell: it shows POLLHUP only while no slave is open, not
// before the first open, and a close followed at once by a new open can pass
// between two looks at it unseen.
class Presence {
 public:
  explicit Presence(const std::string& path) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
    if (inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
      int error = errno;
      close(fd_);
      throw std::system_error(error, std::generic_category(), "inotify_add_watch " + path);
    }
  }
  ~Presence() { close(fd_); }
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  int fd() const { return fd_; }

  // Takes in the notices that have come.
  void Update() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if ((event->mask & IN_OPEN) && open_files_++ == 0) ++visits_;
        if ((event->mask & IN_CLOSE) && open_files_ > 0 && --open_files_ == 0) left_ = true;
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

  bool present() const { return open_files_ > 0; }
  // How often the device went from closed to open.
  std::uint32_t visits() const { return visits_; }
  // Whether every opener has closed the device since the last Arm().
  bool left() const { return left_; }
  void Arm() { left_ = false; }

 private:
  int fd_ = -1;
  int open_files_ = 0;
  std::uint32_t visits_ = 0;
  bool left_ = false;
};

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t ETX = 0x03;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t REFUSE = 0x02;
constexpr std::uint8_t kAnnounce = 0x40;
constexpr std::uint8_t kAnswer = 0x41;
constexpr std::uint8_t kRequest = 0x42;
constexpr std::uint8_t kDone = 0x43;

// Ends a session early: the outcome and why.
struct SessionEnd {
  std::string outcome;
  std::string detail;
};

// Sleeps until `until`, or until the stop pipe becomes readable; false when stopped.
bool SleepUntil(int stop_fd, Clock::time_point until) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) return true;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
    timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    pollfd p{stop_fd, POLLIN, 0};
    int r = ppoll(&p, 1, &ts, nullptr);
    if (r > 0) return false;
  }
}

// The line as the recorder sees it: host bytes with the moment they arrived and the
// moment the emulated wire delivers them, paced sending, and the host's reaction
// times.
class Line {
 public:
  enum class Got { Byte, Timeout, HostGone, Stopped };

  Line(int master, int stop_fd, Presence& presence, std::uint32_t baud, bool emulate_receive)
      : master_(master), stop_fd_(stop_fd), presence_(presence), emulate_receive_(emulate_receive) {
    if (baud > 0) byte_time_ = std::chrono::nanoseconds(10'000'000'000ll / baud);
  }

  // The next host byte, waiting until `deadline` for it. With `first_of_reply`, the
  // byte starts the host's answer to what we sent: when we have sent a byte since
  // the host's previous one, its reaction time is sampled, and a byte that arrived
  // before ours went out is counted as early (the host did not wait for us).
  Got Next(std::uint8_t& value, Clock::time_point deadline, bool first_of_reply) {
    while (queue_.empty()) {
      Got got = Fill(deadline);
      if (got != Got::Byte) return got;
    }
    Received front = queue_.front();
    if (byte_time_.count() > 0 && emulate_receive_) {
      if (!SleepUntil(stop_fd_, front.delivered)) return Got::Stopped;
    }
    queue_.pop_front();
    ++bytes_from_host;
    if (first_of_reply && have_written_ && !heard_since_write_) {
      if (front.arrived < last_write_) {
        ++host_early_bytes;
      } else {
        reactions_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(front.arrived - last_write_).count());
      }
    }
    heard_since_write_ = true;
    value = front.value;
    return Got::Byte;
  }

  // Sends one byte; on an emulated wire it leaves once the previous one has gone and
  // reaches the host a byte time later.
  bool Send(std::uint8_t value) {
    if (byte_time_.count() > 0) {
      const auto done = std::max(Clock::now(), transmit_free_) + byte_time_;
      if (!SleepUntil(stop_fd_, done)) return false;
      transmit_free_ = done;
    }
    for (;;) {
      ssize_t n = ::write(master_, &value, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, 10);
        continue;
      }
      return false;  // the line is gone; the reading side will notice
    }
    last_write_ = Clock::now();
    have_written_ = true;
    heard_since_write_ = false;
    ++bytes_to_host;
    return true;
  }

  // Discards what is waiting and drops the timing state, at a session's start.
  void Reset() {
    queue_.clear();
    receive_free_ = transmit_free_ = Clock::time_point{};
    have_written_ = false;
  }

  // Reads whatever has come, for a moment that is not a protocol wait (the host's
  // stray bytes, or the wait for it to leave). Returns HostGone once it closed.
  Got Drain(Clock::time_point deadline) {
    queue_.clear();
    Got got = Fill(deadline);
    std::uint64_t n = queue_.size();
    queue_.clear();
    drained += n;
    return got;
  }

  std::uint64_t bytes_to_host = 0;
  std::uint64_t bytes_from_host = 0;
  std::uint64_t host_early_bytes = 0;
  std::uint64_t drained = 0;
  std::vector<std::int64_t> reactions_ns;

 private:
  struct Received {
    std::uint8_t value;
    Clock::time_point arrived;
    Clock::time_point delivered;
  };

  // Waits for bytes from the host and queues them.
  Got Fill(Clock::time_point deadline) {
    for (;;) {
      // What the host wrote before it closed the port is still there to be read (its
      // last ACK, say), so the master is read before the close is believed.
      Got got = ReadWaiting();
      if (got != Got::Timeout) return got;
      presence_.Update();
      if (presence_.left()) {
        // A pty hands what the slave wrote to the master through a kernel work queue,
        // so the host's last byte (its final ACK, written just before it closed) can
        // reach us a moment after the close does. Give it that moment.
        const auto grace_end = Clock::now() + std::chrono::milliseconds(200);
        for (;;) {
          got = ReadWaiting();
          if (got == Got::Byte) return got;
          if (Clock::now() >= grace_end) return Got::HostGone;
          // The master reports POLLHUP while no slave is open, so poll would not wait.
          usleep(1000);
        }
      }
      const auto now = Clock::now();
      if (now >= deadline) return Got::Timeout;
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
      timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
      pollfd fds[3] = {{master_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {presence_.fd(), POLLIN, 0}};
      int r = ppoll(fds, 3, &ts, nullptr);
      if (r < 0 && errno != EINTR) return Got::HostGone;
      if (r > 0 && fds[1].revents) return Got::Stopped;
    }
  }

  // Queues what the master holds: Byte when something came, Timeout when nothing
  // is there, HostGone when no slave is open at all (EIO).
  Got ReadWaiting() {
    std::uint8_t buffer[4096];
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
      const auto arrived = Clock::now();
      for (ssize_t i = 0; i < n; ++i) {
        auto delivered = arrived;
        if (byte_time_.count() > 0 && emulate_receive_) {
          delivered = std::max(arrived, receive_free_) + byte_time_;
          receive_free_ = delivered;
        }
        queue_.push_back({buffer[i], arrived, delivered});
      }
      return Got::Byte;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Got::Timeout;
    return Got::HostGone;
  }

  int master_;
  int stop_fd_;
  Presence& presence_;
  bool emulate_receive_;
  std::chrono::nanoseconds byte_time_{0};
  std::deque<Received> queue_;
  Clock::time_point receive_free_{};
  Clock::time_point transmit_free_{};
  Clock::time_point last_write_{};
  bool have_written_ = false;
  bool heard_since_write_ = false;
};

ReactionStats Summarise(std::vector<std::int64_t> ns) {
  ReactionStats stats;
  stats.samples = ns.size();
  if (ns.empty()) return stats;
  std::sort(ns.begin(), ns.end());
  auto rank = [&](double q) {
    std::size_t index = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ns.size())));
    return static_cast<double>(ns[std::clamp<std::size_t>(index, 1, ns.size()) - 1]) / 1000.0;
  };
  stats.p50_us = rank(0.50);
  stats.p99_us = rank(0.99);
  stats.max_us = static_cast<double>(ns.back()) / 1000.0;
  for (std::int64_t n : ns) stats.total_us += static_cast<double>(n) / 1000.0;
  return stats;
}

// One upload as the boot loader conducts it.
class RecorderSession {
 public:
  RecorderSession(const Config& config, Line& line, int stop_fd, bool faults, SessionReport& report)
      : config_(config), line_(line), stop_fd_(stop_fd), faults_(faults), report_(report) {
    if (faults_) {
      for (const auto& refusal : config_.refusals) refusals_left_[refusal.chunk] += refusal.times;
    }
  }

  void Run() {
    if (faults_ && !config_.announce) {
      report_.faults_fired.push_back("no_announce");
      Linger("never announced");
    }
    SendFrame("announce", {STX, kAnnounce, ETX});
    ReceiveFrameByte("answer.stx", STX);
    ReceiveFrameByte("answer.cmd", kAnswer);
    ReceiveFrameByte("answer.etx", ETX);

    Request("lead", 2, 0);
    Bytes lead = ReceivePiece("lead", 2);
    Request("header", 18, 2);
    Bytes header = ReceivePiece("header", 18);
    report_.received = lead;
    report_.received.insert(report_.received.end(), header.begin(), header.end());

    const std::uint32_t content = HeaderContentSize(header.data());
    report_.header_content_size = content;
    const std::uint32_t blocks = BlockCount(content);
    std::uint32_t chunk = 0;
    for (std::uint32_t v = 1; v <= blocks; ++v) {
      const std::string block = "block" + std::to_string(v);
      const std::uint32_t length = std::min(kBlockSize, content - kBlockSize * (v - 1));
      if (config_.block_delay.count() > 0 && !SleepUntil(stop_fd_, Clock::now() + config_.block_delay)) {
        throw SessionEnd{"stopped", "stopped before " + block};
      }
      Request(block, static_cast<std::uint16_t>(length), kImagePrefix + kBlockSize * (v - 1));
      ++report_.blocks;
      ReceiveFrameByte(block + ".data.stx", STX);
      for (std::uint32_t offset = 0; offset < length; offset += kChunkSize) {
        ReceiveChunk(chunk++, std::min(kChunkSize, length - offset));
      }
      ReceiveFrameByte(block + ".data.etx", ETX);
    }
    SendFrame("done", {STX, kDone, ETX});
    report_.completed = true;
  }

 private:
  // Sends one byte of a recorder frame, with the faults meant for this step.
  void Emit(const std::string& step, std::uint8_t value) {
    report_.last_step = step;
    if (faults_) {
      if (step == config_.silent_at) {
        report_.faults_fired.push_back("silent_at " + step);
        Linger("fell silent at " + step);
      }
      for (const auto& fault : config_.byte_faults) {
        if (fault.step != step) continue;
        report_.faults_fired.push_back(std::string(fault.insert ? "extra_byte " : "wrong_byte ") + step + "=" +
                                       std::to_string(fault.value));
        if (fault.insert) {
          if (!line_.Send(fault.value)) throw SessionEnd{"host_gone", "could not write at " + step};
        } else {
          value = fault.value;
        }
      }
    }
    if (!line_.Send(value)) throw SessionEnd{"host_gone", "could not write at " + step};
  }

  std::uint8_t Receive(const std::string& step, bool first_of_reply) {
    std::uint8_t value = 0;
    switch (line_.Next(value, Clock::now() + config_.reply_timeout, first_of_reply)) {
      case Line::Got::Byte:
        return value;
      case Line::Got::Timeout:
        throw SessionEnd{"host_timeout", "no reply from the host at " + step};
      case Line::Got::HostGone:
        throw SessionEnd{"host_gone", "the host closed the port at " + step};
      case Line::Got::Stopped:
        throw SessionEnd{"stopped", "stopped at " + step};
    }
    return value;
  }

  // Each byte of our frame goes out alone and waits for the host's ACK.
  void SendFrame(const std::string& name, std::initializer_list<std::uint8_t> bytes) {
    static const char* const kFrameFields[] = {"stx", "cmd", "etx"};
    int field = 0;
    for (std::uint8_t value : bytes) SendAcked(name + "." + kFrameFields[field++], value);
  }

  void SendAcked(const std::string& step, std::uint8_t value) {
    Emit(step, value);
    std::uint8_t reply = Receive(step, true);
    if (reply != ACK) Violation(step, ACK, reply);
  }

  void Request(const std::string& name, std::uint16_t length, std::uint32_t position) {
    report_.requests.push_back({name, length, position});
    const std::string prefix = name + ".req.";
    SendAcked(prefix + "stx", STX);
    SendAcked(prefix + "cmd", kRequest);
    SendAcked(prefix + "len_hi", static_cast<std::uint8_t>(length >> 8));
    SendAcked(prefix + "len_lo", static_cast<std::uint8_t>(length));
    SendAcked(prefix + "pos_hi", static_cast<std::uint8_t>(position >> 16));
    SendAcked(prefix + "pos_mid", static_cast<std::uint8_t>(position >> 8));
    SendAcked(prefix + "pos_lo", static_cast<std::uint8_t>(position));
    SendAcked(prefix + "etx", ETX);
  }

  // One byte of a host frame, then our ACK for it.
  void ReceiveFrameByte(const std::string& step, std::uint8_t expected) {
    std::uint8_t value = Receive(step, true);
    if (value != expected) Violation(step, expected, value);
    Emit(step, ACK);
  }

  Bytes ReceiveBytes(const std::string& step, std::uint32_t count) {
    Bytes data;
    data.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) data.push_back(Receive(step, i == 0));
    return data;
  }

  // The leading bytes or the header: a data frame acknowledged as a whole.
  Bytes ReceivePiece(const std::string& name, std::uint32_t count) {
    ReceiveFrameByte(name + ".data.stx", STX);
    Bytes data = ReceiveBytes(name + ".data", count);
    Emit(name + ".data", ACK);
    ReceiveFrameByte(name + ".data.etx", ETX);
    return data;
  }

  void ReceiveChunk(std::uint32_t index, std::uint32_t size) {
    const std::string step = "chunk" + std::to_string(index);
    Bytes data = ReceiveBytes(step, size);
    ++report_.chunk_attempts;
    auto refusal = refusals_left_.find(index);
    while (refusal != refusals_left_.end() && refusal->second > 0) {
      --refusal->second;
      report_.faults_fired.push_back("refuse " + step);
      report_.last_step = step;
      if (!line_.Send(REFUSE)) throw SessionEnd{"host_gone", "could not write at " + step};
      Bytes again = ReceiveBytes(step, size);
      ++report_.chunk_attempts;
      ++report_.resends;
      if (again != data) report_.resends_identical = false;
      data = std::move(again);
    }
    Emit(step, ACK);
    ++report_.chunks;
    report_.received.insert(report_.received.end(), data.begin(), data.end());
  }

  [[noreturn]] void Violation(const std::string& step, int expected, int got) {
    report_.protocol_error = ProtocolError{step, expected, got};
    const std::string what = "at " + step + " expected " + std::to_string(expected) + " got " + std::to_string(got);
    try {
      Linger(what);
    } catch (const SessionEnd& end) {
      if (end.outcome == "stopped") throw;
    }
    throw SessionEnd{"protocol_error", what};
  }

  // Says nothing more; reads until the host gives up and closes the port.
  [[noreturn]] void Linger(const std::string& why) {
    const auto deadline = Clock::now() + config_.leave_timeout;
    for (;;) {
      switch (line_.Drain(deadline)) {
        case Line::Got::Byte:
          continue;
        case Line::Got::Timeout:
          throw SessionEnd{"host_timeout", why + "; the host stayed"};
        case Line::Got::HostGone:
          throw SessionEnd{"host_gone", why};
        case Line::Got::Stopped:
          throw SessionEnd{"stopped", why};
      }
    }
  }

  const Config& config_;
  Line& line_;
  int stop_fd_;
  bool faults_;
  SessionReport& report_;
  std::map<std::uint32_t, int> refusals_left_;
};

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

Simulator::Simulator(Config config) : config_(std::move(config)) {
  if (config_.sessions < 1) throw std::invalid_argument("sessions must be at least 1");
  if (!config_.image_path.empty()) {
    expected_ = LoadImage(config_.image_path);
  } else if (config_.content_size) {
    expected_ = MakeImage(*config_.content_size, config_.seed);
  } else if (!config_.loopback) {
    throw std::invalid_argument("the recorder needs an image: a path or a content size");
  }
  if (!config_.loopback) {
    if (expected_.size() < kImagePrefix) throw std::invalid_argument("the image is shorter than 20 bytes");
    const std::uint32_t content = HeaderContentSize(expected_.data() + 2);
    const auto steps = StepNames(content);
    const std::set<std::string> known(steps.begin(), steps.end());
    auto check = [&](const std::string& step) {
      if (!known.count(step)) throw std::invalid_argument("no step named " + step + " in this upload");
    };
    if (!config_.silent_at.empty()) check(config_.silent_at);
    for (const auto& fault : config_.byte_faults) check(fault.step);
    for (const auto& refusal : config_.refusals) {
      if (refusal.chunk >= ChunkCount(content)) throw std::invalid_argument("no chunk " + std::to_string(refusal.chunk));
      if (refusal.times < 1 || refusal.times > 2) throw std::invalid_argument("a chunk is refused once or twice");
    }
  }
  if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

Simulator::~Simulator() {
  if (thread_.joinable()) {
    Stop();
    thread_.join();
  }
  if (!config_.link_path.empty() && master_ >= 0) {
    std::error_code ignored;
    if (std::filesystem::is_symlink(config_.link_path, ignored)) std::filesystem::remove(config_.link_path, ignored);
  }
  if (master_ >= 0) close(master_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) close(fd);
  }
}

const std::string& Simulator::Start() {
  if (master_ >= 0) return slave_path_;
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw std::system_error(errno, std::generic_category(), "posix_openpt");
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    int error = errno;
    close(master);
    throw std::system_error(error, std::generic_category(), "grantpt/unlockpt");
  }
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) {
    int error = errno;
    close(master);
    throw std::system_error(error, std::generic_category(), "ptsname");
  }
  master_ = master;
  slave_path_ = name;
  SetNonBlocking(master_);
  // Raw line from the start (settings made through the master apply to the slave):
  // no echo and no translation of what either side writes before the host sets the
  // port up itself.
  termios settings{};
  tcgetattr(master_, &settings);
  cfmakeraw(&settings);
  tcsetattr(master_, TCSANOW, &settings);
  presence_ = std::make_unique<Presence>(slave_path_);
  if (!config_.link_path.empty()) {
    // Made under a temporary name and renamed, so the link appears complete.
    const std::string temporary = config_.link_path + ".tmp" + std::to_string(getpid());
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    std::filesystem::create_symlink(slave_path_, temporary);
    std::filesystem::rename(temporary, config_.link_path);
  }
  return slave_path_;
}

void Simulator::Stop() {
  if (stop_pipe_[1] >= 0) {
    char byte = 1;
    ssize_t ignored = write(stop_pipe_[1], &byte, 1);
    (void)ignored;
  }
}

void Simulator::RunInBackground() {
  Start();
  thread_ = std::thread([this] { background_report_ = Run(); });
}

Report Simulator::Join() {
  if (thread_.joinable()) thread_.join();
  return background_report_;
}

Report Simulator::Run() {
  Start();
  // Sleeps on the emulated wire are short; do not let the kernel stretch them.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  Report report;
  report.mode = config_.loopback ? "loopback" : "recorder";
  report.slave_path = slave_path_;
  report.baud = config_.baud;
  if (!expected_.empty() || config_.content_size || !config_.image_path.empty()) report.expected_size = expected_.size();
  const int stop_fd = stop_pipe_[0];
  Presence& presence = *presence_;
  Line line(master_, stop_fd, presence, config_.baud, !config_.loopback);
  bool stopped = false;

  // Waits for someone to have the slave open; false on time-out or stop.
  auto wait_for_open = [&](Clock::time_point deadline) {
    for (;;) {
      presence.Update();
      if (presence.present()) return true;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
      timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
      pollfd fds[2] = {{presence.fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (ppoll(fds, 2, &ts, nullptr) > 0 && fds[1].revents) {
        stopped = true;
        return false;
      }
    }
  };

  for (int number = 1; number <= config_.sessions && !stopped; ++number) {
    const bool last = number == config_.sessions;
    // Wait for the host to open the port, and (recorder) let it settle before the
    // announcement. An open that is closed again before then was only a look at the
    // port, not a session.
    const auto open_deadline = Clock::now() + config_.open_timeout;
    bool opened = false;
    std::uint64_t stray = 0;
    while (!opened) {
      if (!wait_for_open(open_deadline)) break;
      presence.Arm();
      line.Reset();
      if (config_.loopback) {
        opened = true;
        break;
      }
      line.drained = 0;
      const auto settle = Clock::now() + config_.announce_delay;
      Line::Got got = Line::Got::Byte;
      while (got == Line::Got::Byte) got = line.Drain(settle);
      if (got == Line::Got::Stopped) {
        stopped = true;
        break;
      }
      if (got == Line::Got::HostGone) {
        tcflush(master_, TCIOFLUSH);
        continue;
      }
      stray = line.drained;
      opened = true;
    }
    if (stopped) break;
    if (!opened) {
      report.outcome = "no_host";
      break;
    }

    SessionReport session;
    session.stray_bytes = stray;
    const bool faults = config_.fault_session == 0 || config_.fault_session == number;
    const std::uint64_t to_before = line.bytes_to_host, from_before = line.bytes_from_host;
    const std::uint64_t early_before = line.host_early_bytes;
    line.reactions_ns.clear();
    const auto begun = Clock::now();
    bool host_left = false;

    if (config_.loopback) {
      std::uint64_t count = 0;
      for (;;) {
        std::uint8_t value = 0;
        Line::Got got = line.Next(value, Clock::now() + config_.leave_timeout, false);
        if (got == Line::Got::HostGone) {
          host_left = true;
          session.outcome = "ok";
          break;
        }
        if (got == Line::Got::Stopped) {
          session.outcome = "stopped";
          stopped = true;
          break;
        }
        if (got == Line::Got::Timeout) {
          session.outcome = "host_timeout";
          session.detail = "the host neither sent nor closed";
          break;
        }
        ++count;
        if (faults && count == config_.drop_byte) {
          session.dropped_at = static_cast<std::int64_t>(count);
          session.faults_fired.push_back("drop_byte " + std::to_string(count));
          continue;
        }
        if (faults && count == config_.corrupt_byte) {
          session.corrupted_at = static_cast<std::int64_t>(count);
          session.faults_fired.push_back("corrupt_byte " + std::to_string(count));
          value ^= 0x80;
          if (value == 0) value = 0xFF;
        }
        if (line.Send(value)) ++session.echoed;
      }
      if (count == 0 && host_left) {
        // Opened and closed without a byte: a look at the port, not a cable test.
        tcflush(master_, TCIOFLUSH);
        --number;
        continue;
      }
    } else {
      RecorderSession recorder(config_, line, stop_fd, faults, session);
      try {
        recorder.Run();
        session.outcome = "ok";
      } catch (const SessionEnd& end) {
        session.outcome = end.outcome;
        session.detail = end.detail;
        host_left = end.outcome == "host_gone" || end.outcome == "protocol_error";
        stopped = end.outcome == "stopped";
      }
      const Bytes& got = session.received;
      const std::size_t common = std::min(got.size(), expected_.size());
      for (std::size_t i = 0; i < common; ++i) {
        if (got[i] != expected_[i]) {
          session.first_difference = static_cast<std::int64_t>(i);
          break;
        }
      }
      if (session.first_difference < 0 && got.size() != expected_.size()) {
        session.first_difference = static_cast<std::int64_t>(common);
      }
      session.image_match = session.completed && got == expected_;
      if (session.completed && !session.image_match) {
        session.outcome = "mismatch";
        session.detail = "the received image differs from the expected one at offset " +
                         std::to_string(session.first_difference);
      }
    }
    session.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    session.bytes_to_host = line.bytes_to_host - to_before;
    session.bytes_from_host = line.bytes_from_host - from_before;
    session.host_early_bytes = line.host_early_bytes - early_before;
    session.reaction = Summarise(line.reactions_ns);
    report.sessions.push_back(std::move(session));

    // The host closes the port between sessions; wait for that before the next.
    if (!host_left && !stopped) {
      const auto deadline = Clock::now() + (last ? config_.final_close_wait : config_.leave_timeout);
      for (;;) {
        Line::Got got = line.Drain(deadline);
        if (got == Line::Got::Byte) continue;
        if (got == Line::Got::Stopped) stopped = true;
        break;
      }
    }
    tcflush(master_, TCIOFLUSH);
  }

  presence.Update();
  const std::uint32_t visits = presence.visits();
  report.probe_opens = visits > report.sessions.size() ? visits - static_cast<std::uint32_t>(report.sessions.size()) : 0;
  if (report.outcome.empty()) {
    for (const auto& session : report.sessions) {
      if (session.outcome != "ok") {
        report.outcome = session.outcome;
        break;
      }
    }
  }
  if (report.outcome.empty()) {
    report.outcome = static_cast<int>(report.sessions.size()) == config_.sessions ? "ok" : "stopped";
  }
  return report;
}

}  // namespace zandrel::sim
