#include "sim/line.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sim/presence.h"

namespace zandrel::sim {

namespace {

// How long the host's last bytes may trail the notice that it closed the port.
constexpr std::chrono::milliseconds kLastByteGrace{200};

}  // namespace

Line::Line(int master, int stop_fd, Presence& presence, std::uint32_t baud, bool emulate_receive,
           std::chrono::milliseconds adapter_latency)
    : master_(master),
      stop_fd_(stop_fd),
      presence_(presence),
      emulate_receive_(emulate_receive),
      adapter_latency_(adapter_latency) {
  if (baud > 0) byte_time_ = std::chrono::nanoseconds(10'000'000'000ll / baud);
}

Clock::time_point Line::Until(Clock::time_point deadline) const {
  return held_.empty() ? deadline : std::min(deadline, held_until_);
}

bool Line::FlushAdapterIfDue() {
  if (held_.empty() || Clock::now() < held_until_) return true;
  return FlushAdapter();
}

bool Line::FlushAdapter() {
  if (held_.empty()) return true;
  last_packet_ = Clock::now();
  const bool ok = WriteToHost(held_.data(), held_.size());
  held_.clear();
  return ok;
}

Line::Got Line::Next(std::uint8_t& value, Clock::time_point deadline, bool first_of_reply) {
  while (queue_.empty()) {
    const Got got = Fill(deadline);
    if (got != Got::Byte) return got;
  }
  const Received front = queue_.front();
  if (Paced() && emulate_receive_) {
    // The adapter's timer may run out while this byte is still on the wire.
    while (!held_.empty() && held_until_ < front.delivered) {
      if (!SleepUntil(stop_fd_, held_until_)) return Got::Stopped;
      FlushAdapterIfDue();
    }
    if (!SleepUntil(stop_fd_, front.delivered)) return Got::Stopped;
  }
  queue_.pop_front();
  ++counts_.from_host;
  if (first_of_reply && have_sent_ && !heard_since_send_) SampleReaction(front);
  heard_since_send_ = true;
  value = front.value;
  return Got::Byte;
}

void Line::SampleReaction(const Received& byte) {
  if (byte.arrived < last_sent_at_) {
    ++counts_.host_early;
  } else {
    counts_.reactions_ns.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(byte.arrived - last_sent_at_).count());
  }
}

bool Line::Send(std::uint8_t value) {
  auto done = Clock::now();
  if (Paced()) {
    done = std::max(done, transmitter_free_at_) + byte_time_;
    // What the adapter holds goes on to the host when its timer runs out, meanwhile.
    while (!held_.empty() && held_until_ < done) {
      if (!SleepUntil(stop_fd_, held_until_)) return false;
      if (!FlushAdapterIfDue()) return false;
    }
    if (!SleepUntil(stop_fd_, done)) return false;
    transmitter_free_at_ = done;
  }
  if (adapter_latency_.count() <= 0) {
    if (!WriteToHost(&value, 1)) return false;
    ++counts_.to_host;
    return true;
  }
  ++counts_.to_host;
  // The byte is off the wire and in the adapter, which hands it on later.
  if (held_.empty()) {
    // FTDI: the timer counts from the last packet the chip sent (one goes, with the
    // modem status alone, each time the timer runs out with nothing to send), so a byte
    // waits until the next run-out after it came.
    if (last_packet_ == Clock::time_point{} || done < last_packet_) last_packet_ = done;
    const auto periods = (done - last_packet_) / adapter_latency_ + 1;
    held_until_ = last_packet_ + periods * adapter_latency_;
  }
  held_.push_back(value);
  if (held_.size() >= kAdapterPacket) return FlushAdapter();
  return true;
}

bool Line::WriteToHost(const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(master_, bytes, size);
    if (n > 0) {
      bytes += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd writable{master_, POLLOUT, 0};
      poll(&writable, 1, 10);
      continue;
    }
    return false;  // the line is gone; the reading side will notice
  }
  // The host can answer from now on: its reaction is timed from here.
  last_sent_at_ = Clock::now();
  have_sent_ = true;
  heard_since_send_ = false;
  return true;
}

void Line::StartSession() {
  queue_.clear();
  held_.clear();
  last_packet_ = Clock::time_point{};
  receiver_free_at_ = transmitter_free_at_ = Clock::time_point{};
  have_sent_ = false;
  counts_ = Counts{};
}

Line::Got Line::DiscardUntil(Clock::time_point deadline) {
  queue_.clear();
  for (;;) {
    const Got got = Fill(deadline);
    counts_.discarded += queue_.size();
    queue_.clear();
    if (got != Got::Byte) return got;
  }
}

Line::Got Line::HoldUntil(Clock::time_point deadline) {
  for (;;) {
    const Got got = Fill(deadline);
    if (got != Got::Byte) return got;
  }
}

// Waits for bytes from the host and queues them.
Line::Got Line::Fill(Clock::time_point deadline) {
  for (;;) {
    if (!FlushAdapterIfDue()) return Got::HostGone;
    // What the host wrote before it closed the port is still there to be read (its
    // last ACK, say), so the master is read before the close is believed.
    const Got got = ReadAvailable();
    if (got != Got::Timeout) return got;
    presence_.Update();
    if (presence_.Left()) return AwaitLastBytes();
    if (Clock::now() >= deadline) return Got::Timeout;
    pollfd fds[3] = {{master_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {presence_.Fd(), POLLIN, 0}};
    const int ready = PollUntil(fds, Until(deadline));
    if (ready < 0 && errno != EINTR) return Got::HostGone;
    if (ready > 0 && fds[1].revents) return Got::Stopped;
  }
}

// A pty hands what the slave wrote to the master through a kernel work queue, so the
// host's last byte (its final ACK, written just before it closed) can reach us a
// moment after the close does. Gives it that moment: Byte when it came, else HostGone.
Line::Got Line::AwaitLastBytes() {
  const auto grace_end = Clock::now() + kLastByteGrace;
  for (;;) {
    if (ReadAvailable() == Got::Byte) return Got::Byte;
    if (Clock::now() >= grace_end) return Got::HostGone;
    // The master reports POLLHUP while no slave is open, so poll would not wait.
    usleep(1000);
  }
}

// Queues what the master holds: Byte when something came, Timeout when nothing is
// there, HostGone when no slave is open at all (EIO).
Line::Got Line::ReadAvailable() {
  std::uint8_t buffer[4096];
  const ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n > 0) {
    const auto arrived = Clock::now();
    for (ssize_t i = 0; i < n; ++i) {
      auto delivered = arrived;
      if (Paced() && emulate_receive_) {
        delivered = std::max(arrived, receiver_free_at_) + byte_time_;
        receiver_free_at_ = delivered;
      }
      queue_.push_back({buffer[i], arrived, delivered});
    }
    return Got::Byte;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Got::Timeout;
  return Got::HostGone;
}

}  // namespace zandrel::sim
