// The serial device on POSIX termios (Linux): the exclusive open, raw line state, a poll()
// wait on the port and the caller's wake-up, non-blocking reads and writes, and
// modem-line events through TIOCMIWAIT/TIOCGICOUNT where the driver has them, from a
// look at the lines every kLinePollInterval where it has not.

#include "serial/posix_device.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/posix_deadline.h"
#include "base/posix_unique_fd.h"
#include "serial/posix_port_holders.h"
#include "serial/posix_signal_woken_thread.h"
#include "serial/serial_device.h"

namespace zandrel {

namespace {

int Fail(int code, TComErrorInfo& error, const std::string& detail = {}) {
  error = {code, SystemErrorText(code) + detail};
  return -1;
}

// The eventfd behind a wake-up, for poll.
int NativeFd(const WakeUp& wake) { return static_cast<int>(wake.Native()); }

int BytesWaiting(int fd) {
  int count = 0;
  if (ioctl(fd, FIONREAD, &count) != 0) return -1;
  return count;
}

constexpr struct {
  std::uint32_t baud;
  speed_t code;
} kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

speed_t SpeedCode(std::uint32_t baud) {
  for (const auto& s : kSpeeds)
    if (s.baud == baud) return s.code;
  return B0;  // no such rate: the line keeps the one it has
}

// 0 for B0 and codes not in the table.
std::uint32_t SpeedRate(speed_t code) {
  for (const auto& s : kSpeeds)
    if (s.code == code) return s.baud;
  return 0;
}

// Raw bytes both ways: no echo, no canonical input, no CR/LF translation, no XON/XOFF,
// no output processing, NUL and break read as data; no hardware flow control.
void MakeRaw(termios& t) {
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK | IMAXBEL);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~CRTSCTS;
  t.c_cflag |= CLOCAL | CREAD;
  // poll() reports the port readable from the first byte on.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

void SetFrame(termios& t, const TLineSettings& line) {
  if (speed_t code = SpeedCode(line.Baud); code != B0) {
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
  }
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  if (line.DataBits >= 5 && line.DataBits <= 8) {
    t.c_cflag &= ~CSIZE;
    t.c_cflag |= kSizes[line.DataBits - 5];
  }
  t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
  switch (line.Parity) {
    case ptNONE:
      break;
    case ptODD:
      t.c_cflag |= PARENB | PARODD;
      break;
    case ptEVEN:
      t.c_cflag |= PARENB;
      break;
    case ptMARK:
      t.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case ptSPACE:
      t.c_cflag |= PARENB | CMSPAR;
      break;
  }
  // termios has no one and a half stop bits; two is the nearest the line can do.
  if (line.StopBits == sbONE)
    t.c_cflag &= ~CSTOPB;
  else if (line.StopBits == sbONE5 || line.StopBits == snTWO)
    t.c_cflag |= CSTOPB;
}

// The modem-status word, or nothing when the driver would not tell.
std::optional<std::uint32_t> ModemStatusWord(int fd) {
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) != 0) return std::nullopt;
  return ((lines & TIOCM_CTS) ? MS_CTS_ON : 0) | ((lines & TIOCM_DSR) ? MS_DSR_ON : 0) |
         ((lines & TIOCM_RNG) ? MS_RING_ON : 0) | ((lines & TIOCM_CD) ? MS_RLSD_ON : 0);
}

// Port events from two modem-status words.
std::uint32_t WordEvents(std::uint32_t was, std::uint32_t now) {
  const std::uint32_t changed = was ^ now;
  return ((changed & MS_CTS_ON) ? EV_CTS : 0) | ((changed & MS_DSR_ON) ? EV_DSR : 0) |
         ((changed & MS_RLSD_ON) ? EV_RLSD : 0) | ((changed & MS_RING_ON) ? EV_RING : 0);
}

// How often the lines are looked at where the driver tells of no change. Drivers without
// TIOCMIWAIT (cp210x among the common ones) keep the counters of TIOCGICOUNT, but their
// line counters never move: TIOCMGET, one control request on a USB adapter, is the only
// way to learn of a change there. (Drivers with TIOCMIWAIT but no TIOCGICOUNT, pl2303
// and ch341, tell of a change through the helper; the word read after it shows which.)
constexpr std::chrono::milliseconds kLinePollInterval{50};

// Port events from the change of the driver's line counters.
std::uint32_t CounterEvents(const serial_icounter_struct& was, const serial_icounter_struct& now) {
  std::uint32_t mask = 0;
  if (now.cts != was.cts) mask |= EV_CTS;
  if (now.dsr != was.dsr) mask |= EV_DSR;
  if (now.dcd != was.dcd) mask |= EV_RLSD;
  if (now.rng != was.rng) mask |= EV_RING;
  if (now.frame != was.frame || now.overrun != was.overrun || now.parity != was.parity ||
      now.buf_overrun != was.buf_overrun)
    mask |= EV_ERR;
  return mask;
}

// What a run changed on a port that it must give back at its close (the low-latency
// flag), kept in a file of its own while the run holds the port: a run that is killed
// (SIGKILL, a crash) cannot give it back, and the next run that takes the port finds the
// note and gives back what the killed one changed. One file per device, in a folder of
// this user's (root's in /run).
class PortNote {
 public:
  explicit PortNote(dev_t device) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string folders[] = {
        geteuid() == 0 ? "/run/zandrel" : "",
        runtime != nullptr && *runtime != '\0' ? std::string(runtime) + "/zandrel" : "",
        "/tmp/zandrel-" + std::to_string(geteuid()),
    };
    for (const std::string& folder : folders) {
      struct stat st {};
      if (folder.empty() || (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)) continue;
      // Only a folder of this user's own: a note is what the next run writes to the port.
      if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
      path_ = folder + "/port-" + std::to_string(major(device)) + "-" + std::to_string(minor(device));
      return;
    }
  }

  // The serial flags the port had before a run that did not give them back: such a run
  // no longer holds the port, as this one does now. Nothing without a note.
  std::optional<int> LeftBehind() const {
    if (path_.empty()) return std::nullopt;
    std::FILE* file = std::fopen(path_.c_str(), "r");
    if (file == nullptr) return std::nullopt;
    int flags = 0;
    const bool read = std::fscanf(file, "serial-flags %i", &flags) == 1;
    std::fclose(file);
    if (!read) return std::nullopt;
    return flags;
  }
  void Keep(int flags) const {
    if (path_.empty()) return;
    std::FILE* file = std::fopen(path_.c_str(), "w");
    if (file == nullptr) return;  // then a killed run leaves it as before
    std::fprintf(file, "serial-flags %#x\n", static_cast<unsigned>(flags));
    std::fclose(file);
  }
  void Drop() const {
    if (!path_.empty()) unlink(path_.c_str());
  }

 private:
  std::string path_;
};

class PosixDevice final : public TSerialDevice {
 public:
  ~PosixDevice() override { Close(); }

  // Takes the port and gives it its first state; false, with the reason, when the port
  // cannot be taken.
  bool Open(const std::string& name, const TLineSettings& line, TComErrorInfo& error);

  TLineApplied ApplyLine(const TLineSettings& line) override;
  // A Linux tty has queues of fixed size; there is nothing to recommend.
  void RecommendQueueSizes(std::uint32_t, std::uint32_t) override {}
  TDeviceWait Wait(const WakeUp* wake, TWaitFor what, TDeadline deadline) override;
  std::uint32_t InputWaiting() override;
  std::uint32_t Read(char* buffer, std::uint32_t count) override;
  std::optional<NativeWaitable> InputReadiness() const override {
    if (!fd_) return std::nullopt;
    return static_cast<NativeWaitable>(fd_.Get());
  }
  TDeviceWrite Write(const char* data, std::size_t size) override;
  // write() copies into the driver's queue before it returns.
  bool WriteInProgress() override { return false; }
  std::optional<std::uint32_t> OutputQueued() override;
  void PurgeOutput() override { tcflush(fd_.Get(), TCOFLUSH); }
  TComErrorInfo Close() override;

 private:
  void StartModemHelper();
  // One wait; nothing when it ended only for the next look at the lines.
  std::optional<TDeviceWait> WaitStep(const WakeUp* wake, TWaitFor what, TDeadline deadline);

  UniqueFd fd_;  // the port, opened exclusively
  termios line_{};

  bool low_latency_set_ = false;
  int old_serial_flags_ = 0;
  std::optional<PortNote> note_;  // what to give back, for the next run should this one be killed
  bool has_modem_lines_ = false;
  bool has_counters_ = false;
  serial_icounter_struct counters_{};
  // The modem-status word as last read. On a USB adapter TIOCMGET is a control request to
  // the adapter, a round trip per call: with the driver's counters (and the helper's
  // TIOCMIWAIT) telling of every change, the word is read again only after one.
  std::uint32_t modem_word_ = 0;
  bool modem_word_stale_ = true;
  bool modem_word_known_ = false;  // modemWord_ was read from the driver
  // The driver refused TIOCMIWAIT: the lines are looked at every kLinePollInterval
  // instead, at the wait that comes after that time. Set by the helper.
  std::shared_ptr<std::atomic<bool>> no_line_wait_ = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point next_line_look_{};
  // Whether line changes come only from looking at the lines.
  bool PollsLines() const { return has_modem_lines_ && no_line_wait_->load(); }

  // A modem line changed. Shared with the helper, which may be left behind by the close
  // and outlive the device.
  std::shared_ptr<WakeUp> modem_changed_ = std::make_shared<WakeUp>();
  TSignalWokenThread modem_helper_;
  bool modem_helper_started_ = false;

  bool gone_ = false;  // the device went away: left out of the waits
  // A read that found the far end gone (EIO, or end of file on a tty that hung up): the
  // next wait reports the device gone with it. Main thread writes, worker reads.
  std::mutex lost_lock_;
  TComErrorInfo lost_;
  // The byte the look at a hung-up port read after all (see HangUpError).
  std::optional<char> pushed_back_;
  std::mutex push_lock_;

  // After poll() said the port hung up and nothing is waiting: what a read says (EIO on a
  // pty whose master was closed, on an adapter that was pulled).
  TComErrorInfo HangUpError();

  // The worker's last wait left received bytes to the main thread's reads, which then
  // look at the driver's error counters themselves: a line error comes with a byte, and
  // the worker, not woken by bytes, would otherwise tell of it only at its next wake.
  std::atomic<bool> input_left_{false};
  serial_icounter_struct read_counters_{};  // main thread: the counters at its last look
  void NoteLineErrors();
};

void PosixDevice::NoteLineErrors() {
  if (!has_counters_ || !input_left_.load()) return;
  serial_icounter_struct now{};
  if (ioctl(fd_.Get(), TIOCGICOUNT, &now) != 0) return;
  const bool changed = now.frame != read_counters_.frame || now.overrun != read_counters_.overrun ||
                       now.parity != read_counters_.parity || now.brk != read_counters_.brk ||
                       now.buf_overrun != read_counters_.buf_overrun;
  read_counters_ = now;
  // The worker's wake for a line change looks at the counters and reports the error.
  if (changed) modem_changed_->Signal();
}

TComErrorInfo PosixDevice::HangUpError() {
  char byte;
  const ssize_t n = read(fd_.Get(), &byte, 1);
  if (n == 1) {
    std::lock_guard lock(push_lock_);
    pushed_back_ = byte;
    return {};
  }
  if (n < 0 && errno != EAGAIN && errno != EINTR) {
    const int code = errno;
    return {code, SystemErrorText(code)};
  }
  return {EIO, "the line hung up"};
}

bool PosixDevice::Open(const std::string& name, const TLineSettings& line, TComErrorInfo& error) {
  fd_.Reset(OpenExclusive(name, error, /*empty_input=*/true));
  if (!fd_) return false;
  const int fd = fd_.Get();
  // The driver raises DTR and RTS on open; the recorder's cable wants them low. A
  // pseudo-terminal has no modem lines and answers ENOTTY, which changes nothing.
  const int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIC, &lines);

  ApplyLine(line);

  // DTR and RTS low once more. The input queue was emptied as the port was opened. The
  // output queue of a new opening is already empty on a real port (the kernel drains or
  // discards it at the last close); on a pseudo-terminal it holds what an earlier opening
  // wrote and the kernel has not yet moved to the far end, which a flush would destroy.
  ioctl(fd, TIOCMBIC, &lines);

  // The protocol waits for an answer after every byte; without low latency a USB adapter
  // holds received bytes back for up to 16 ms.
  serial_struct serial{};
  struct stat device {};
  if (ioctl(fd, TIOCGSERIAL, &serial) == 0 && fstat(fd, &device) == 0) {
    note_.emplace(device.st_rdev);
    // A run that was killed while it held the port left its flag set: what the port had
    // before it is what this run gives back.
    const std::optional<int> before = note_->LeftBehind();
    if (before && !(*before & ASYNC_LOW_LATENCY) && (serial.flags & ASYNC_LOW_LATENCY)) {
      low_latency_set_ = true;
      old_serial_flags_ = serial.flags & ~ASYNC_LOW_LATENCY;
    } else if (!(serial.flags & ASYNC_LOW_LATENCY)) {
      const int old = serial.flags;
      serial.flags |= ASYNC_LOW_LATENCY;
      if (ioctl(fd, TIOCSSERIAL, &serial) == 0) {
        low_latency_set_ = true;
        old_serial_flags_ = old;
      }
    }
    if (low_latency_set_)
      note_->Keep(old_serial_flags_);
    else
      note_->Drop();
  }

  int modem = 0;
  has_modem_lines_ = ioctl(fd, TIOCMGET, &modem) == 0;
  has_counters_ = ioctl(fd, TIOCGICOUNT, &counters_) == 0;
  read_counters_ = counters_;
  return true;
}

TLineApplied PosixDevice::ApplyLine(const TLineSettings& line) {
  if (!fd_) return {};
  tcgetattr(fd_.Get(), &line_);
  MakeRaw(line_);
  SetFrame(line_, line);
  tcsetattr(fd_.Get(), TCSANOW, &line_);
  tcgetattr(fd_.Get(), &line_);
  return {SpeedRate(cfgetospeed(&line_)), {}};
}

// The helper waits in TIOCMIWAIT on a duplicate of the port's descriptor, which it owns
// with the wake-up it signals: a helper that does not end in time is left behind by the
// close and must touch nothing of the closed port's.
void PosixDevice::StartModemHelper() {
  if (modem_helper_started_ || !has_modem_lines_) return;
  modem_helper_started_ = true;
  auto watched = std::make_shared<UniqueFd>(fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0));
  if (!*watched) return;
  modem_helper_.Start([watched, wake = modem_changed_, refused = no_line_wait_] {
    if (ioctl(watched->Get(), TIOCMIWAIT, TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RNG) == 0) {
      wake->Signal();
      return true;
    }
    if (errno == EINTR) return true;
    // Not supported (the driver has no TIOCMIWAIT; its line counters then never move
    // either), or the device is gone: the lines are looked at from now on, the worker
    // woken to start.
    refused->store(true);
    wake->Signal();
    return false;
  });
}

TDeviceWait PosixDevice::Wait(const WakeUp* wake, TWaitFor what, TDeadline deadline) {
  for (;;)
    if (std::optional<TDeviceWait> result = WaitStep(wake, what, deadline)) return *result;
}

std::optional<TDeviceWait> PosixDevice::WaitStep(const WakeUp* wake, TWaitFor what, TDeadline deadline) {
  TDeviceWait result;
  if (what.port_events) StartModemHelper();
  const bool poll_lines = what.port_events && !gone_ && PollsLines();
  if (poll_lines && std::chrono::steady_clock::now() >= next_line_look_) {
    next_line_look_ = std::chrono::steady_clock::now() + kLinePollInterval;
    if (const auto now = ModemStatusWord(fd_.Get())) {
      const std::uint32_t was = modem_word_;
      const bool first = !modem_word_known_;
      modem_word_ = *now;
      modem_word_known_ = true;
      modem_word_stale_ = false;
      // A change since the last look is this wait's event, with the word from before it.
      if (!first && *now != was) {
        result.events = WordEvents(was, *now);
        result.ModemStatus = was;
        return result;
      }
    }
  }
  const bool watch_port = !gone_ && fd_ && (what.port_events || what.output);
  input_left_ = what.port_events && what.leave_input;
  // A descriptor watched for nothing still reports a hang-up (POLLHUP, POLLERR).
  const short port_events =
      static_cast<short>((what.port_events && !what.leave_input ? POLLIN : 0) | (what.output ? POLLOUT : 0));
  pollfd p[3] = {{wake ? NativeFd(*wake) : -1, POLLIN, 0},
                 {what.port_events ? NativeFd(*modem_changed_) : -1, POLLIN, 0},
                 {watch_port ? fd_.Get() : -1, port_events, 0}};
  // Sampled before the wait, as the status handler expects the lines before the change.
  if (what.port_events && has_modem_lines_ && !gone_) {
    if (modem_word_stale_ && !poll_lines) {
      const auto now = ModemStatusWord(fd_.Get());
      modem_word_ = now.value_or(0);
      modem_word_known_ = now.has_value();
      modem_word_stale_ = false;
    }
    result.ModemStatus = modem_word_;
  }
  // Where the lines are looked at, the wait ends for the next look as well; that end
  // is no event of the caller's, and the look is made at once.
  const TDeadline until = poll_lines ? std::min(deadline, TDeadline(next_line_look_)) : deadline;
  int r;
  if (until == kNoDeadline) {
    r = poll(p, 3, -1);
  } else {
    const timespec left = TimespecUntil(until);
    r = ppoll(p, 3, &left, nullptr);
  }
  if (r == 0 && until != deadline) return std::nullopt;
  if (r < 0) {
    // poll itself failed (not a signal): the port can no longer be waited on.
    if (errno != EINTR) result.failed = true;
    return result;
  }
  result.woken_up = p[0].revents != 0;
  if (p[1].revents) {
    modem_changed_->Reset();
    modem_word_stale_ = true;
    // Without the driver's counters the word itself tells which lines changed.
    if (!has_counters_ && !poll_lines && !gone_ && !no_line_wait_->load()) {
      if (const auto now = ModemStatusWord(fd_.Get())) {
        if (modem_word_known_) result.events |= WordEvents(modem_word_, *now);
        modem_word_ = *now;
        modem_word_known_ = true;
        modem_word_stale_ = false;
      }
    }
  }

  const short got = p[2].revents;
  if (got & POLLOUT) result.writable = true;
  if (got & (POLLHUP | POLLERR | POLLNVAL)) {
    // A device that went away (an unplugged adapter, a closed far end) stays in this
    // state for good. What is still waiting is reported first; then the port is left
    // out of the waits.
    if (what.port_events && BytesWaiting(fd_.Get()) > 0) {
      result.events |= EV_RXCHAR;
    } else if (TComErrorInfo error = HangUpError(); error.code != 0) {
      gone_ = true;
      result.gone = true;
      result.error = std::move(error);
    } else {
      result.events |= EV_RXCHAR;  // a last byte after all
    }
  } else if (got & POLLIN) {
    result.events |= EV_RXCHAR;
  }
  if (!gone_ && !result.gone) {
    std::lock_guard lock(lost_lock_);
    if (lost_.code != 0) {
      gone_ = true;
      result.gone = true;
      result.error = lost_;
    }
  }
  if (what.port_events && has_counters_ && !gone_) {
    serial_icounter_struct now{};
    if (ioctl(fd_.Get(), TIOCGICOUNT, &now) == 0) {
      const std::uint32_t changed = CounterEvents(counters_, now);
      // Line changes (not the error counters) make the word stale.
      if (changed & (EV_CTS | EV_DSR | EV_RLSD | EV_RING)) modem_word_stale_ = true;
      result.events |= changed;
      counters_ = now;
    }
  }
  return result;
}

std::uint32_t PosixDevice::InputWaiting() {
  const int waiting = BytesWaiting(fd_.Get());
  std::lock_guard lock(push_lock_);
  return (waiting > 0 ? static_cast<std::uint32_t>(waiting) : 0) + (pushed_back_ ? 1 : 0);
}

std::uint32_t PosixDevice::Read(char* buffer, std::uint32_t count) {
  const int fd = fd_.Get();
  std::uint32_t got = 0;
  if (count > 0) {
    std::lock_guard lock(push_lock_);
    if (pushed_back_) buffer[got++] = *std::exchange(pushed_back_, std::nullopt);
  }
  while (fd >= 0 && got < count) {
    const ssize_t n = read(fd, buffer + got, count - got);
    if (n > 0) {
      got += static_cast<std::uint32_t>(n);
      // Less than asked for: the driver had no more, and another read would only say so.
      if (got < count) break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // End of file on a tty, or EIO: the far end hung up.
      if (n == 0 || errno == EIO) {
        std::lock_guard lock(lost_lock_);
        if (lost_.code == 0)
          lost_ = n == 0 ? TComErrorInfo{EIO, "the line hung up"} : TComErrorInfo{EIO, SystemErrorText(EIO)};
      }
      break;
    }
  }
  if (got > 0) NoteLineErrors();
  return got;
}

TDeviceWrite PosixDevice::Write(const char* data, std::size_t size) {
  TDeviceWrite result;
  while (result.taken < size) {
    const ssize_t n = write(fd_.Get(), data + result.taken, size - result.taken);
    if (n > 0) {
      result.taken += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;  // the driver's queue is full: the rest when there is room
    } else {
      const int code = n < 0 ? errno : EIO;
      result.refused = true;
      result.error = {code, SystemErrorText(code)};
      break;
    }
  }
  return result;
}

// The driver's output queue, and the byte in the transmitter itself where the driver
// tells (8250-type UARTs): it has not left the line until the shift register is empty.
// A pseudo-terminal has no driver queue to wait for (it reports 0 at once).
std::optional<std::uint32_t> PosixDevice::OutputQueued() {
  int queued = 0;
  if (ioctl(fd_.Get(), TIOCOUTQ, &queued) != 0) return std::nullopt;
  unsigned int line_status = 0;
  const bool shifting = ioctl(fd_.Get(), TIOCSERGETLSR, &line_status) == 0 && (line_status & TIOCSER_TEMT) == 0;
  return static_cast<std::uint32_t>(queued > 0 ? queued : 0) + (shifting ? 1 : 0);
}

TComErrorInfo PosixDevice::Close() {
  // Nothing of ours is pending in the driver here: every call on the descriptor is a
  // non-blocking one that has returned.
  if (!fd_) return {};
  modem_helper_.Stop();
  if (low_latency_set_) {
    serial_struct serial{};
    if (ioctl(fd_.Get(), TIOCGSERIAL, &serial) == 0) {
      serial.flags = old_serial_flags_;
      ioctl(fd_.Get(), TIOCSSERIAL, &serial);
    }
  }
  if (note_) note_->Drop();
  CloseExclusive(fd_.Release());
  return {};
}

}  // namespace

namespace {

// Whether a character device may be a tty: sysfs names every registered device's class
// (mem for /dev/null, tty for a serial port). A pty's slave is not registered there, and
// neither is anything on a system without sysfs: those may be.
bool MayBeTty(dev_t rdev) {
  char link[64];
  std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", major(rdev), minor(rdev));
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return true;
  const std::string_view subsystem(target, static_cast<std::size_t>(n));
  return subsystem.ends_with("/tty");
}

// Why an open failed with EBUSY when no one the system shows holds the port: the tty's
// exclusive mode (TIOCEXCL) outlives a program that was killed while it held the port,
// for as long as anyone else keeps the device open (the far end of a pseudo-terminal).
std::string UnseenHolderText() {
  return std::string("; ") + std::string(kUnseenHolder) +
         ": probably a program that ended without releasing it (reopen the far end of the line, or unplug the "
         "adapter and plug it in again), or one of another user";
}

}  // namespace

int OpenExclusive(const std::string& path, TComErrorInfo& error, bool empty_input) {
  error = {};
  // A port in use is not even opened: every open of a serial port raises DTR and RTS
  // (while its speed is not 0, whatever the flags), and those of another program's line
  // would stay up for as long as it holds the port. Its users can be found from the
  // device node: the processes with a descriptor on it, and the locks on the node.
  struct stat node {};
  // (Anything but a tty is left to the open, which says what it is.)
  if (stat(path.c_str(), &node) == 0 && S_ISCHR(node.st_mode) && MayBeTty(node.st_rdev)) {
    if (const auto users = UsersOf(node); !users.empty()) return Fail(EBUSY, error, "; " + HeldOpenBy(users));
  }
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    // Refused by the tty's exclusive mode, though no one holds it that the look above saw.
    return Fail(code, error, code == EBUSY ? UnseenHolderText() : std::string());
  }
  auto fail = [&](int err) {
    close(fd);
    return Fail(err, error);
  };
  // flock as well as TIOCEXCL: root ignores TIOCEXCL, and flock also keeps out a second
  // opening inside this process. A lock that someone else holds means the port is busy,
  // not that we should try again shortly, as flock's EWOULDBLOCK would have it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
  // A tty that is exclusive although no one holds it (the look above found no one, and
  // root sees every process) was left so by a program that ended without releasing it:
  // this opening takes the mode over as its own, and gives it up at its close.
  if (ioctl(fd, TIOCEXCL) != 0) return fail(errno);
  // The port list's look ends here: it closes the port at once.
  if (!empty_input) return fd;
  // What waited in the input queue before this opening is stale. It is emptied now: the
  // look above found no one else using the port, so nothing of another program's is
  // lost; and now rather than after the second look below, which takes tens of
  // milliseconds, as a far end that answers at once must not lose what it sent meanwhile.
  tcflush(fd, TCIFLUSH);
  // The lock and the exclusive mode keep out only those who come later or lock too. A
  // program that opened the port plainly since the look above would go on reading, and
  // take bytes of the recorder's answers away from us.
  struct stat device {};
  if (fstat(fd, &device) == 0) {
    if (const auto holders = HoldersOf(device); !holders.empty()) {
      CloseExclusive(fd);
      return Fail(EBUSY, error, "; " + HeldOpenBy(holders));
    }
  }
  return fd;
}

void CloseExclusive(int fd) {
  // The tty keeps TIOCEXCL while anyone else has it open; give it up before leaving.
  ioctl(fd, TIOCNXCL);
  close(fd);
}

TDeviceOpening OpenSerialDevice(const std::string& PortName, const TLineSettings& line) {
  TDeviceOpening opening;
  // Made before the port is taken, as the wake-up it holds can throw.
  auto device = std::make_unique<PosixDevice>();
  if (device->Open(PortName, line, opening.error)) opening.device = std::move(device);
  return opening;
}

}  // namespace zandrel
