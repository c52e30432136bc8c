#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/deadline.h"

namespace zandrel::sim {

class Presence;

// The line as the recorder sees it: host bytes with the moment they arrived and the
// moment the emulated wire delivers them, paced sending, and the host's reaction
// times.
class Line {
 public:
  enum class Got { Byte, Timeout, HostGone, Stopped };

  // What went over the line since the last StartSession().
  struct Counts {
    std::uint64_t to_host = 0;
    std::uint64_t from_host = 0;
    std::uint64_t host_early = 0;            // host bytes that did not wait for our byte
    std::uint64_t discarded = 0;             // host bytes thrown away by DiscardUntil
    std::vector<std::int64_t> reactions_ns;  // from our byte to the host's answer
  };

  // `master` and `stop_fd` stay owned by the caller. With `baud` > 0 each byte takes
  // ten bit times on the wire; `emulate_receive` paces the host's bytes too, not
  // only ours.
  // With `adapter_latency` > 0 the bytes we send reach the host as through an FTDI
  // USB adapter: the chip holds what came off the wire until its latency timer runs out
  // or kAdapterPacket bytes wait, then hands them on in one packet. The timer counts from
  // the last packet the chip sent, and runs out again and again while there is nothing
  // to send (the chip then sends its modem status alone).
  Line(int master, int stop_fd, Presence& presence, std::uint32_t baud, bool emulate_receive,
       std::chrono::milliseconds adapter_latency = std::chrono::milliseconds(0));

  // An FTDI chip's USB packet: 64 bytes, two of them its modem status.
  static constexpr std::size_t kAdapterPacket = 62;

  // The next host byte, waiting until `deadline` for it. With `first_of_reply`, the
  // byte starts the host's answer to what we sent: when we have sent a byte since
  // the host's previous one, its reaction time is sampled, and a byte that arrived
  // before ours went out is counted as early (the host did not wait for us).
  Got Next(std::uint8_t& value, Clock::time_point deadline, bool first_of_reply);

  // Sends one byte; on an emulated wire it leaves once the previous one has gone and
  // reaches the host a byte time later (and, through an adapter, once the adapter
  // hands it on). False when stopped or the line is gone.
  bool Send(std::uint8_t value);

  // Hands on at once what the adapter holds (a session's last bytes, before the session
  // ends). False when the line is gone.
  bool FlushAdapter();

  // Discards what is waiting, drops the timing state and zeroes the counts, once a
  // host has opened the port.
  void StartSession();

  // Reads and throws away whatever comes until `deadline`, for a moment that is not
  // a protocol wait (the host's stray bytes, or the wait for it to leave). Returns
  // how that ended: Timeout, HostGone once the host closed the port, or Stopped.
  Got DiscardUntil(Clock::time_point deadline);

  // Waits until `deadline` (a pause of ours), keeping what the host sends meanwhile for
  // Next, and watching for the host to go: Timeout at the deadline, HostGone once the
  // host closed the port, Stopped.
  Got HoldUntil(Clock::time_point deadline);

  const Counts& CountsSoFar() const { return counts_; }

 private:
  struct Received {
    std::uint8_t value;
    Clock::time_point arrived;
    Clock::time_point delivered;
  };

  bool Paced() const { return byte_time_.count() > 0; }
  Got Fill(Clock::time_point deadline);
  Got AwaitLastBytes();
  Got ReadAvailable();
  void SampleReaction(const Received& byte);
  bool WriteToHost(const std::uint8_t* bytes, std::size_t size);
  // Hands on what the adapter holds when its timer has run out; false when the line is
  // gone.
  bool FlushAdapterIfDue();
  // The earlier of `deadline` and the moment the adapter's timer runs out.
  Clock::time_point Until(Clock::time_point deadline) const;

  int master_;
  int stop_fd_;
  Presence& presence_;
  bool emulate_receive_;
  std::chrono::nanoseconds byte_time_{0};
  std::deque<Received> queue_;
  Clock::time_point receiver_free_at_{};
  Clock::time_point transmitter_free_at_{};
  Clock::time_point last_sent_at_{};
  bool have_sent_ = false;
  bool heard_since_send_ = false;
  Counts counts_;
  std::chrono::nanoseconds adapter_latency_{0};
  std::vector<std::uint8_t> held_;   // what the adapter holds for the host
  Clock::time_point held_until_{};   // when its timer runs out
  Clock::time_point last_packet_{};  // when it last sent a packet (its timer counts from there)
};

}  // namespace zandrel::sim
