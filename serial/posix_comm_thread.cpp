// The worker on POSIX termios (Linux): exclusive open, raw line state, a poll() loop on the
// port and two eventfds, non-blocking writes with a queue for what the device does not
// take at once, and modem-line events through TIOCMIWAIT/TIOCGICOUNT where the driver
// has them.

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/handover.h"
#include "base/posix_unique_fd.h"
#include "base/wake_up.h"
#include "serial/comm_thread.h"
#include "serial/posix_device.h"
#include "serial/posix_signal_woken_thread.h"

namespace zandrel {

namespace {

// The eventfd behind a wake-up, for the worker's poll.
int NativeFd(const WakeUp& wake) { return static_cast<int>(wake.Native()); }

int BytesWaiting(int fd) {
  int count = 0;
  if (ioctl(fd, FIONREAD, &count) != 0) return -1;
  return count;
}

speed_t SpeedCode(std::uint32_t baud) {
  static constexpr struct {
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
  for (const auto& s : kSpeeds)
    if (s.baud == baud) return s.code;
  return B0;  // no such rate: the line keeps the one it has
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

void SetFrame(termios& t, std::uint32_t baud, std::uint8_t dataBits, TParity parity, TStopBit stopBits) {
  if (speed_t code = SpeedCode(baud); code != B0) {
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
  }
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  if (dataBits >= 5 && dataBits <= 8) {
    t.c_cflag &= ~CSIZE;
    t.c_cflag |= kSizes[dataBits - 5];
  }
  t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
  switch (parity) {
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
  if (stopBits == sbONE)
    t.c_cflag &= ~CSTOPB;
  else if (stopBits == sbONE5 || stopBits == snTWO)
    t.c_cflag |= CSTOPB;
}

std::uint32_t ModemStatusWord(int fd) {
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) != 0) return 0;
  return ((lines & TIOCM_CTS) ? MS_CTS_ON : 0) | ((lines & TIOCM_DSR) ? MS_DSR_ON : 0) |
         ((lines & TIOCM_RNG) ? MS_RING_ON : 0) | ((lines & TIOCM_CD) ? MS_RLSD_ON : 0);
}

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

// Blocks until the stop eventfd is signalled, without poll: a blocking read of the
// eventfd, which nobody but the worker reads.
void WaitForStop(int stopFd) {
  const int flags = fcntl(stopFd, F_GETFL);
  if (flags >= 0) fcntl(stopFd, F_SETFL, flags & ~O_NONBLOCK);
  std::uint64_t count;
  while (read(stopFd, &count, sizeof count) < 0) {
    if (errno == EAGAIN)  // still non-blocking after all: look again in a while
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    else if (errno != EINTR)
      break;
  }
}

void AdjustNice(int delta) {
  // Best effort: a thread may lack the right to raise its priority.
  const pid_t tid = gettid();
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, tid);
  if (errno == 0) setpriority(PRIO_PROCESS, tid, nice + delta);
}

}  // namespace

struct TCommThread::Device {
  UniqueFd Fd;  // the port, opened exclusively
  TComErrorInfo Error;
  WakeUp Stop;  // signalled by StopThread
  // Output queued, or modem lines changed. Shared with the modem helper, which may be
  // left behind by the stop and outlive the worker.
  std::shared_ptr<WakeUp> Wake = std::make_shared<WakeUp>();
  WakeUp Ended;               // signalled by the worker as its last step
  termios Line{};             // the line settings last written and read back
  std::uint32_t Baud = 9600;  // the line's rate, for the drain wait at the close

  bool LowLatencySet = false;
  int OldSerialFlags = 0;
  bool HasModemLines = false;
  bool HasCounters = false;
  serial_icounter_struct Counters{};

  std::thread Worker;
  TSignalWokenThread ModemHelper;

  // Bytes handed to WriteData that the device has not taken yet. The main thread adds,
  // the worker writes them out as the device drains; the lock also keeps the write()
  // calls of both threads in order.
  std::mutex OutLock;
  std::string Out;
  std::size_t OutStart = 0;
  std::atomic<bool> OutPending{false};

  bool Gone = false;  // worker only: the device disappeared

  // Events given by InjectEvent, taken by the worker at its next wake.
  std::atomic<std::uint32_t> InjectedMask{0};
  std::atomic<std::uint32_t> InjectedStatus{0};

  void ApplyLine() {
    tcsetattr(Fd.get(), TCSANOW, &Line);
    tcgetattr(Fd.get(), &Line);
  }

  // Writes what the device takes now; false when the device refuses for good (then
  // nothing more can go out, and what is queued is dropped).
  bool WriteSome(const char* data, std::size_t size, std::size_t& written) {
    written = 0;
    while (written < size) {
      const ssize_t n = write(Fd.get(), data + written, size - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return true;
      } else {
        return false;
      }
    }
    return true;
  }

  // With OutLock held.
  bool FlushOut() {
    std::size_t written;
    const bool alive = WriteSome(Out.data() + OutStart, Out.size() - OutStart, written);
    OutStart += written;
    if (!alive || OutStart == Out.size()) {
      Out.clear();
      OutStart = 0;
    } else if (OutStart > Out.size() / 2) {
      Out.erase(0, OutStart);
      OutStart = 0;
    }
    OutPending = !Out.empty();
    return alive;
  }

  void DropOut() {
    std::lock_guard lock(OutLock);
    Out.clear();
    OutStart = 0;
    OutPending = false;
  }

  // At the stop: what is still queued goes out while the device drains, for at most
  // kDrainLimit in all, so that a far end that does not read cannot hold up the Close
  // that waits for this. What is left then is dropped, from the driver's output queue
  // too, so that the close of the descriptor does not wait for it either.
  static constexpr std::chrono::milliseconds kDrainLimit{200};

  void DrainOut() {
    std::size_t left;
    {
      std::lock_guard lock(OutLock);
      left = Out.size() - OutStart;
    }
    if (left == 0 || Gone) return;
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    for (;;) {
      {
        std::lock_guard lock(OutLock);
        if (!FlushOut() || Out.empty()) return;
      }
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (wait.count() <= 0) break;
      pollfd p{Fd.get(), POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(wait.count()) + 1) < 0 && errno != EINTR) break;
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) break;
    }
    tcflush(Fd.get(), TCOFLUSH);
    DropOut();
  }

  // The helper waits in TIOCMIWAIT on a duplicate of the port's descriptor, which it owns
  // with the wake-up it signals: a helper that does not end in time is left behind by the
  // stop and must touch nothing of the closed port's.
  void StartModemHelper() {
    if (!HasCounters) return;
    auto watched = std::make_shared<UniqueFd>(fcntl(Fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!*watched) return;
    ModemHelper.Start([watched, wake = Wake] {
      if (ioctl(watched->get(), TIOCMIWAIT, TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RNG) == 0) {
        wake->Signal();
        return true;
      }
      // Not supported after all, or the device is gone: no more line events.
      return errno == EINTR;
    });
  }

  // Before the descriptor is closed: wait until the driver has put on the line what it
  // holds, for at most the line time of that backlog plus a margin. The kernel's own close
  // waits too, but only as long as the port's closing_wait allows (no wait at all when
  // it is set to none, and then the driver throws the rest away); after this wait,
  // whatever is left is flushed so that the close cannot hang on a stuck line either.
  // A pseudo-terminal has no driver queue to wait for (it reports 0 at once).
  void DrainDriver() {
    if (Gone || Baud == 0) return;
    int queued = 0;
    if (ioctl(Fd.get(), TIOCOUTQ, &queued) != 0) return;
    // Ten bits a byte; twice the line time, the UART's FIFO and a scheduling margin.
    const auto lineTime = std::chrono::microseconds((static_cast<std::int64_t>(queued) + 16) * 10 * 1000000 / Baud);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::min<std::chrono::microseconds>(2 * lineTime + kDriverDrainMargin, kDriverDrainLimit);
    bool empty = false;
    for (;;) {
      queued = 0;
      unsigned int lineStatus = 0;
      const bool queueEmpty = ioctl(Fd.get(), TIOCOUTQ, &queued) != 0 || queued <= 0;
      // The transmitter itself, where the driver tells (8250-type UARTs): the last byte has
      // left the shift register.
      const bool shifterEmpty = ioctl(Fd.get(), TIOCSERGETLSR, &lineStatus) != 0 || (lineStatus & TIOCSER_TEMT) != 0;
      if (queueEmpty && shifterEmpty) {
        empty = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!empty) tcflush(Fd.get(), TCOFLUSH);
  }

  static constexpr std::chrono::milliseconds kDriverDrainMargin{50};
  static constexpr std::chrono::milliseconds kDriverDrainLimit{2000};

  void Release() {
    if (!Fd) return;
    DrainDriver();
    if (LowLatencySet) {
      serial_struct serial{};
      if (ioctl(Fd.get(), TIOCGSERIAL, &serial) == 0) {
        serial.flags = OldSerialFlags;
        ioctl(Fd.get(), TIOCSSERIAL, &serial);
      }
    }
    CloseExclusive(Fd.release());
  }
};

TCommThread::TCommThread(const std::string& PortName) : FDevice(std::make_unique<Device>()) {
  Device& d = *FDevice;
  d.Fd.reset(OpenExclusive(PortName, d.Error, /*empty_input=*/true));
  if (!d.Fd) return;

  // The driver raises DTR and RTS on open; the recorder's cable wants them low. A
  // pseudo-terminal has no modem lines and answers ENOTTY, which changes nothing.
  const int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(d.Fd.get(), TIOCMBIC, &lines);

  // Initial line state: raw 9600 8E1; the component's SetParams follows before the start.
  tcgetattr(d.Fd.get(), &d.Line);
  MakeRaw(d.Line);
  SetFrame(d.Line, 9600, 8, ptEVEN, sbONE);
  d.ApplyLine();

  // DTR and RTS low once more. The input queue was emptied as the port was opened. The
  // output queue of a new opening is already empty on a real port (the kernel drains or
  // discards it at the last close); on a pseudo-terminal it holds what an earlier opening
  // wrote and the kernel has not yet moved to the far end, which a flush would destroy.
  ioctl(d.Fd.get(), TIOCMBIC, &lines);

  // The protocol waits for an answer after every byte; without low latency a USB adapter
  // holds received bytes back for up to 16 ms.
  serial_struct serial{};
  if (ioctl(d.Fd.get(), TIOCGSERIAL, &serial) == 0 && !(serial.flags & ASYNC_LOW_LATENCY)) {
    const int old = serial.flags;
    serial.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(d.Fd.get(), TIOCSSERIAL, &serial) == 0) {
      d.LowLatencySet = true;
      d.OldSerialFlags = old;
    }
  }

  int modem = 0;
  d.HasModemLines = ioctl(d.Fd.get(), TIOCMGET, &modem) == 0;
  d.HasCounters = ioctl(d.Fd.get(), TIOCGICOUNT, &d.Counters) == 0;
}

TCommThread::~TCommThread() {
  Device& d = *FDevice;
  if (d.Worker.joinable()) {
    StopThread();
    WaitFor();
  }
  d.Release();
}

bool TCommThread::IsOpen() const { return static_cast<bool>(FDevice->Fd); }

const TComErrorInfo& TCommThread::OpenError() const { return FDevice->Error; }

void TCommThread::SetParams(std::uint32_t Baud, std::uint8_t DataBits, TParity Parity, TStopBit StopBits) {
  Device& d = *FDevice;
  if (!d.Fd) return;
  tcgetattr(d.Fd.get(), &d.Line);
  MakeRaw(d.Line);
  SetFrame(d.Line, Baud, DataBits, Parity, StopBits);
  d.ApplyLine();
  if (SpeedCode(Baud) != B0) d.Baud = Baud;
}

void TCommThread::SetupComm(std::uint32_t, std::uint32_t) {
  // A Linux tty has queues of fixed size; there is nothing to recommend.
}

void TCommThread::Resume() {
  Device& d = *FDevice;
  if (!d.Fd || d.Worker.joinable()) return;
  d.Worker = std::thread([this] { Execute(); });
}

void TCommThread::StopThread() {
  FOnReceive = nullptr;
  FDevice->Stop.Signal();
}

void TCommThread::WaitFor() {
  Device& d = *FDevice;
  if (!d.Worker.joinable()) return;
  HandOverQueue::Main().DrainUntil(d.Ended);
  d.Worker.join();
}

std::uint32_t TCommThread::ReadData(char* Buffer, std::uint32_t Count) {
  const int fd = FDevice->Fd.get();
  std::uint32_t got = 0;
  while (fd >= 0 && got < Count) {
    const ssize_t n = read(fd, Buffer + got, Count - got);
    if (n > 0)
      got += static_cast<std::uint32_t>(n);
    else if (!(n < 0 && errno == EINTR))
      break;
  }
  return got;
}

std::uint32_t TCommThread::WriteData(const char* Buffer, std::uint32_t Count) {
  Device& d = *FDevice;
  if (!d.Fd || Count == 0) return 0;
  std::lock_guard lock(d.OutLock);
  std::size_t written = 0;
  // Queued bytes go first, so that the order is kept.
  if (!d.Out.empty() && !d.FlushOut()) return 0;
  if (d.Out.empty() && !d.WriteSome(Buffer, Count, written)) return static_cast<std::uint32_t>(written);
  if (written < Count) {
    d.Out.append(Buffer + written, Count - written);
    d.OutPending = true;
    d.Wake->Signal();  // the worker adds the port's POLLOUT to its wait
  }
  return static_cast<std::uint32_t>(written);
}

void TCommThread::HandleEvents() {
  Device& d = *FDevice;
  const int waiting = std::max(BytesWaiting(d.Fd.get()), 0);
  if ((FEventMask & EV_RXCHAR) && !FOnReceive && waiting > 0) {
    // Nobody takes these bytes (the port is closing). Read them away, or the port would
    // stay readable and wake the worker at once, again and again.
    std::string scrap(static_cast<std::size_t>(waiting), '\0');
    ReadData(scrap.data(), static_cast<std::uint32_t>(waiting));
  }
  ReportPortEvent(FEventMask, FModemStatus, static_cast<std::uint32_t>(waiting), FOnReceive, FOnStatus);
}

void TCommThread::InjectEvent(std::uint32_t EventMask, std::uint32_t ModemStatus) {
  Device& d = *FDevice;
  d.InjectedStatus = ModemStatus;
  d.InjectedMask |= EventMask;
  d.Wake->Signal();
}

void TCommThread::Execute() {
  Device& d = *FDevice;
  AdjustNice(-1);
  d.StartModemHelper();

  for (;;) {
    const short portEvents = POLLIN | (d.OutPending ? POLLOUT : 0);
    pollfd p[3] = {
        {NativeFd(d.Stop), POLLIN, 0}, {NativeFd(*d.Wake), POLLIN, 0}, {d.Gone ? -1 : d.Fd.get(), portEvents, 0}};
    // Sampled before the wait, as the status handler expects the lines before the change.
    if (d.HasModemLines && !d.Gone) FModemStatus = ModemStatusWord(d.Fd.get());
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      // poll itself failed: the port can no longer be waited on. The descriptor stays
      // open, as the main thread may still write and read it, until the stop.
      WaitForStop(NativeFd(d.Stop));
      break;
    }
    if (p[0].revents) break;
    if (p[1].revents) d.Wake->Reset();

    std::uint32_t mask = 0;
    if (const std::uint32_t injected = d.InjectedMask.exchange(0); injected != 0) {
      mask |= injected;
      FModemStatus = d.InjectedStatus;
    }
    const short got = p[2].revents;
    if (got & POLLOUT) {
      std::lock_guard lock(d.OutLock);
      d.FlushOut();
    }
    if (got & (POLLHUP | POLLERR | POLLNVAL)) {
      // A device that went away (an unplugged adapter, a closed far end) stays in this
      // state for good. Hand over what is still waiting, then leave the port out of the
      // wait so that only the stop ends it.
      if (BytesWaiting(d.Fd.get()) > 0) {
        mask |= EV_RXCHAR;
      } else {
        d.Gone = true;
        d.DropOut();
      }
    } else if (got & POLLIN) {
      mask |= EV_RXCHAR;
    }
    if (d.HasCounters && !d.Gone) {
      serial_icounter_struct now{};
      if (ioctl(d.Fd.get(), TIOCGICOUNT, &now) == 0) {
        mask |= CounterEvents(d.Counters, now);
        d.Counters = now;
      }
    }
    if (mask != 0) {
      FEventMask = mask;
      HandOverQueue::Main().Synchronize([this] { HandleEvents(); });
    }
  }

  AdjustNice(+2);  // from one above normal to one below: the stop is no hurry
  d.ModemHelper.Stop();
  d.DrainOut();
  d.Release();
  d.Ended.Signal();
}

}  // namespace zandrel
