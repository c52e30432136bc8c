#include "sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include "sim/deadline.h"
#include "sim/line.h"
#include "sim/loopback_session.h"
#include "sim/presence.h"
#include "sim/recorder_session.h"
#include "sim/replay_session.h"

namespace zandrel::sim {

namespace {

// The image the recorder should end up with: from the file, made from a content size
// and seed, or none (the loop-back plug needs none).
Bytes PrepareExpectedImage(const Config& config) {
  if (config.replay) return {};  // the trace holds all there is to send
  if (!config.image_path.empty()) return LoadImage(config.image_path);
  if (config.content_size) return MakeImage(*config.content_size, config.seed);
  if (!config.loopback) throw std::invalid_argument("the recorder needs an image: a path or a content size");
  return {};
}

struct PseudoTerminal {
  UniqueFd master;
  std::string slave_path;
};

// A pty pair: its master, non-blocking and raw, and the path of its slave, which is
// left closed.
PseudoTerminal OpenPseudoTerminal() {
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) throw std::system_error(errno, std::generic_category(), "posix_openpt");
  if (grantpt(master.Get()) != 0 || unlockpt(master.Get()) != 0) {
    throw std::system_error(errno, std::generic_category(), "grantpt/unlockpt");
  }
  char name[128];
  if (const int error = ptsname_r(master.Get(), name, sizeof name); error != 0) {
    throw std::system_error(error, std::generic_category(), "ptsname");
  }
  fcntl(master.Get(), F_SETFL, fcntl(master.Get(), F_GETFL) | O_NONBLOCK);
  // Raw line from the start (settings made through the master apply to the slave):
  // no echo and no translation of what either side writes before the host sets the
  // port up itself.
  termios settings{};
  tcgetattr(master.Get(), &settings);
  cfmakeraw(&settings);
  tcsetattr(master.Get(), TCSANOW, &settings);
  return {std::move(master), name};
}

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

// Opens of the port beyond one per session: looks at the port.
std::uint32_t ProbeOpens(std::uint32_t visits, std::size_t sessions) {
  const auto served = static_cast<std::uint32_t>(sessions);
  return visits > served ? visits - served : 0;
}

}  // namespace

Simulator::Simulator(Config config) : config_(std::move(config)) {
  if (config_.sessions < 1) throw std::invalid_argument("sessions must be at least 1");
  if (config_.replay) {
    // The far end the trace shows, from the moment the host opened the port.
    config_.loopback = config_.replay->run == "cable-test";
    config_.announce_delay = std::chrono::milliseconds(0);
  }
  expected_ = PrepareExpectedImage(config_);
  if (!config_.loopback && !config_.replay) CheckRecorderImage();
  int stop_pipe[2];
  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  stop_reader_.Reset(stop_pipe[0]);
  stop_writer_.Reset(stop_pipe[1]);
}

// The image must hold a header, and every fault must name a step or chunk that its
// upload has.
void Simulator::CheckRecorderImage() const {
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

Simulator::~Simulator() {
  if (thread_.joinable()) {
    Stop();
    thread_.join();
  }
  if (!config_.link_path.empty() && !slave_path_.empty()) {
    std::error_code ignored;
    if (std::filesystem::is_symlink(config_.link_path, ignored)) std::filesystem::remove(config_.link_path, ignored);
  }
}

const std::string& Simulator::Start() {
  if (master_) return slave_path_;
  PseudoTerminal pty = OpenPseudoTerminal();
  master_ = std::move(pty.master);
  slave_path_ = std::move(pty.slave_path);
  presence_ = std::make_unique<Presence>(slave_path_, master_.Get());
  if (!config_.link_path.empty()) MakeLink();
  return slave_path_;
}

// Made under a temporary name and renamed, so the link appears complete.
void Simulator::MakeLink() const {
  const std::string temporary = config_.link_path + ".tmp" + std::to_string(getpid());
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  std::filesystem::create_symlink(slave_path_, temporary);
  std::filesystem::rename(temporary, config_.link_path);
}

void Simulator::Stop() {
  if (stop_writer_) {
    char byte = 1;
    ssize_t ignored = write(stop_writer_.Get(), &byte, 1);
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
  Line line(master_.Get(), stop_reader_.Get(), *presence_, config_.baud, !config_.loopback, config_.adapter_latency);
  Report report = NewReport();
  bool no_host = false;
  while (static_cast<int>(report.sessions.size()) < config_.sessions) {
    const int number = static_cast<int>(report.sessions.size()) + 1;
    const Arrival arrival = AwaitHost(line);
    if (arrival.kind != Arrival::Opened) {
      no_host = arrival.kind == Arrival::NoHost;
      break;
    }
    std::optional<SessionResult> session = Serve(line, number, arrival.stray_bytes);
    line.FlushAdapter();  // the session's last bytes
    if (!session) {
      tcflush(master_.Get(), TCIOFLUSH);  // only a look at the port
      continue;
    }
    if (session->hang_up) {
      // Taken away as a pulled adapter is: the host's port stops working.
      report.sessions.push_back(std::move(session->report));
      master_.Reset();
      break;
    }
    const bool carry_on = LetHostLeave(line, *session, number == config_.sessions);
    report.sessions.push_back(std::move(session->report));
    if (!carry_on) break;
  }
  if (master_) presence_->Update();
  report.probe_opens = ProbeOpens(presence_->Visits(), report.sessions.size());
  report.outcome = RunOutcome(report, no_host);
  return report;
}

Report Simulator::NewReport() const {
  Report report;
  report.mode = config_.loopback ? Mode::Loopback : Mode::Recorder;
  report.slave_path = slave_path_;
  report.baud = config_.baud;
  report.adapter_latency_ms = static_cast<std::uint32_t>(config_.adapter_latency.count());
  if (!expected_.empty() || config_.content_size || !config_.image_path.empty()) {
    report.expected_size = expected_.size();
  }
  return report;
}

// Waits for the host to open the port, and (recorder) lets it settle before the
// announcement. An open that is closed again before then was only a look at the
// port, not a session.
Simulator::Arrival Simulator::AwaitHost(Line& line) {
  const auto deadline = Clock::now() + config_.open_timeout;
  for (;;) {
    const Arrival::Kind opened = AwaitOpen(deadline);
    if (opened != Arrival::Opened) return {opened};
    presence_->Arm();
    line.StartSession();
    if (config_.loopback) return {Arrival::Opened};
    switch (line.DiscardUntil(Clock::now() + config_.announce_delay)) {
      case Line::Got::Stopped:
        return {Arrival::Stopped};
      case Line::Got::HostGone:
        tcflush(master_.Get(), TCIOFLUSH);
        break;
      case Line::Got::Timeout:
      case Line::Got::Byte:  // not returned: DiscardUntil reads on past bytes
        return {Arrival::Opened, line.CountsSoFar().discarded};
    }
  }
}

// Waits for someone to have the slave open: Opened, NoHost at `deadline`, or Stopped.
Simulator::Arrival::Kind Simulator::AwaitOpen(Clock::time_point deadline) {
  for (;;) {
    presence_->Update();
    if (presence_->Present()) return Arrival::Opened;
    if (Clock::now() >= deadline) return Arrival::NoHost;
    pollfd fds[2] = {{presence_->Fd(), POLLIN, 0}, {stop_reader_.Get(), POLLIN, 0}};
    if (PollUntil(fds, deadline) > 0 && fds[1].revents) return Arrival::Stopped;
  }
}

// Serves one session of the configured kind, and adds what the line counted to its
// report. Nothing when it was only a look at the port.
std::optional<SessionResult> Simulator::Serve(Line& line, int session_number, std::uint64_t stray_bytes) {
  const bool faults = config_.fault_session == 0 || config_.fault_session == session_number;
  const auto begun = Clock::now();
  std::optional<SessionResult> session;
  if (config_.replay) {
    session = ReplaySession(config_, *config_.replay, line, stop_reader_.Get()).Run();
    // A look at the port (a cable test's host that sent nothing) is no session.
    if (config_.loopback && session->report.replay_matched == 0 && session->host_left && !session->report.difference)
      session.reset();
  } else if (config_.loopback) {
    session = LoopbackSession(config_, line, faults).Run();
  } else {
    session = RecorderSession(config_, expected_, line, stop_reader_.Get(), faults).Run();
  }
  if (!session) return std::nullopt;
  SessionReport& report = session->report;
  report.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  report.stray_bytes = stray_bytes;
  const Line::Counts& counts = line.CountsSoFar();
  report.bytes_to_host = counts.to_host;
  report.bytes_from_host = counts.from_host;
  report.host_early_bytes = counts.host_early;
  report.reaction = Summarise(counts.reactions_ns);
  return session;
}

// The host closes the port between sessions: waits for that (unless it has closed
// it, or the run was stopped), then empties the line. False when the run is to end.
bool Simulator::LetHostLeave(Line& line, const SessionResult& session, bool last_session) {
  bool stopped = session.report.outcome == Outcome::Stopped;
  if (!stopped && !session.host_left) {
    const auto deadline = Clock::now() + (last_session ? config_.final_close_wait : config_.leave_timeout);
    stopped = line.DiscardUntil(deadline) == Line::Got::Stopped;
  }
  tcflush(master_.Get(), TCIOFLUSH);
  return !stopped;
}

// NoHost when the host did not come; else the first session's outcome that is not
// Ok; else Ok when every session was served, Stopped when not.
Outcome Simulator::RunOutcome(const Report& report, bool no_host) const {
  if (no_host) return Outcome::NoHost;
  for (const auto& session : report.sessions) {
    if (session.outcome != Outcome::Ok) return session.outcome;
  }
  return static_cast<int>(report.sessions.size()) == config_.sessions ? Outcome::Ok : Outcome::Stopped;
}

}  // namespace zandrel::sim
