// The upload engine against the simplest possible host (peer_host: one thread, blocking
// reads with select, no hand-over), both uploading the same image to the simulated
// recorder on the emulated 115200-baud line, interleaved round by round (each first in
// every other round) so that both see the same machine load:
//   - efficiency: the wire's own time over the exchange time as the recorder saw it;
//   - lost time: exchange time - wire time, split into the host's share (the line idle
//     waiting for the host's answer, all reactions added up) and the rest (the
//     simulator's own turnaround);
//   - the host's reaction to each byte the recorder sent (p50, p99), as the simulator
//     measured it;
//   - the host's CPU time per wall second.
// Each upload has a simulator process of its own. peer_host runs as a child process
// (its CPU from wait4); the engine runs in this process (its CPU from getrusage, this
// process running nothing else meanwhile: main thread plus serial worker).
//
// For the engine the bench also stamps, in this process, when the main thread wakes
// from its wait, when the received byte reaches the engine (read by the engine's own
// thread, or through a hand-over of the serial worker) and when the engine hands its
// answer to the port, so that its reaction can be split; and it counts the hand-overs.
//
// Last, the same pieces without the simulator: a byte echoed through a pty by a blocking
// select/read loop and by the engine (ReceiveByte and SendByte over ComPortLink), round
// trips compared.
//
//   peer_bench [--rounds N] [--size BYTES] [--debug-level N] [--echo PINGS]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/handover.h"
#include "bench/bench_util.h"
#include "engine/com_port_link.h"
#include "engine/engine.h"
#include "engine/platform_time.h"
#include "tests/support/pty.h"
#include "tests/support/scripted_front_end.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_folder.h"

extern char** environ;

using namespace zandrel;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kBaud = 115200;

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }
double CpuSeconds(const rusage& usage) { return Seconds(usage.ru_utime) + Seconds(usage.ru_stime); }
double Micros(SteadyClock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(error));
    std::exit(1);
  }
  return pid;
}

// A simulated recorder for one upload, in `dir`; returns once its port is there. Every
// run makes the same image (same size, same seed), dir/bench.hdf.
std::unique_ptr<testing::SimProcess> StartRecorder(const fs::path& dir, std::uint32_t content) {
  return std::make_unique<testing::SimProcess>(
      dir,
      std::vector<std::string>{"--content-size", std::to_string(content), "--write-image", (dir / "bench.hdf").string(),
                               "--baud", std::to_string(kBaud)},
      std::chrono::seconds(5));
}

// Where the engine's answers come from, stamped in this process.
struct EngineTrace {
  std::uint64_t waits = 0;       // waits for a hand-over
  std::uint64_t deliveries = 0;  // received pieces handed to the engine
  std::uint64_t pumps = 0;
  std::uint64_t hand_overs = 0;          // calls the serial worker handed over (received bytes or not)
  std::uint64_t turns = 0;               // answers sent after a delivery
  std::uint64_t woken_deliveries = 0;    // deliveries that came out of a wait
  double wake_to_delivery_us = 0;        // summed: main thread awake -> byte handed to the engine
  double delivery_to_send_us = 0;        // summed: byte handed over -> answer handed to the port
  double send_us = 0;                    // summed: inside the port's Send (the write)
  std::vector<double> delivery_to_send;  // per turn, for the percentiles
  double main_cpu = 0;                   // CPU seconds of the main thread alone
};

// The tests' front end, with the wake-up of each wait stamped.
class TimedFrontEnd : public testing::ScriptedFrontEnd {
 public:
  explicit TimedFrontEnd(EngineTrace& trace) : trace_(trace) {}
  void WaitForMessages(SteadyClock::time_point deadline) override {
    HandOverQueue::Main().WaitUntil(deadline);
    woke = SteadyClock::now();
    ++trace_.waits;
    ProcessMessages();
  }
  void WaitForMessagesOrInput(NativeWaitable port_ready, SteadyClock::time_point deadline) override {
    WaitForWakeOrReady(HandOverQueue::Main().Ready(), port_ready, deadline);
    woke = SteadyClock::now();
    ++trace_.waits;
    ProcessMessages();
  }
  void ProcessMessages() override {
    trace_.hand_overs += HandOverQueue::Main().Drain();
    ScriptedFrontEnd::ProcessMessages();
  }
  SteadyClock::time_point woke{};

 private:
  EngineTrace& trace_;
};

// The engine's port (ComPortLink) with each delivery and each send stamped.
class TimedLink : public LinkPort {
 public:
  TimedLink(EngineTrace& trace, TimedFrontEnd& ui) : trace_(trace), ui_(ui) {}
  void SetPortName(const std::string& name) override { inner_.SetPortName(name); }
  void Open() override { inner_.Open(); }
  void Close() override { inner_.Close(); }
  bool IsOpen() const override { return inner_.IsOpen(); }
  std::optional<NativeWaitable> InputReadiness() const override { return inner_.InputReadiness(); }
  void ReceiveWaiting() override { inner_.ReceiveWaiting(); }
  void Send(const ByteString& data) override {
    const auto start = SteadyClock::now();
    inner_.Send(data);
    trace_.send_us += Micros(SteadyClock::now() - start);
    if (answer_due_) {
      answer_due_ = false;
      ++trace_.turns;
      const double turn = Micros(start - delivered_);
      trace_.delivery_to_send_us += turn;
      trace_.delivery_to_send.push_back(turn);
    }
  }
  void SetReceiveCallBack(ReceiveFn fn) override {
    if (!fn) {
      inner_.SetReceiveCallBack(nullptr);
      return;
    }
    inner_.SetReceiveCallBack([this, fn](const ByteString& data) {
      delivered_ = SteadyClock::now();
      ++trace_.deliveries;
      if (ui_.woke > last_woke_) {
        trace_.wake_to_delivery_us += Micros(delivered_ - ui_.woke);
        ++trace_.woken_deliveries;
        last_woke_ = ui_.woke;
      }
      answer_due_ = true;
      fn(data);
    });
  }

 private:
  EngineTrace& trace_;
  TimedFrontEnd& ui_;
  ComPortLink inner_;
  SteadyClock::time_point delivered_{};
  SteadyClock::time_point last_woke_{};
  bool answer_due_ = false;
};

struct Figures {
  bool ok = false;
  double wire = 0;       // s
  double exchange = 0;   // s
  double host_idle = 0;  // s: the simulator's reactions added up
  double samples = 0;
  double p50 = 0, p99 = 0;             // us
  double host_wall = 0, host_cpu = 0;  // s
  double Lost() const { return exchange - wire; }
  double Efficiency() const { return wire / exchange; }
  double Cpu() const { return host_cpu / host_wall; }
};

// The figures of the recorder's (only) session.
void ReadReport(const testing::SimReport& report, Figures& f) {
  const double bytes = report.Number("/sessions/0/bytes_to_host") + report.Number("/sessions/0/bytes_from_host");
  // Lock-step: the two directions never overlap, so the wire's own time is every byte's
  // ten bit times in turn.
  f.wire = bytes * 10 / kBaud;
  // From the first byte of the announcement to the completion.
  f.exchange = report.Number("/sessions/0/seconds");
  f.host_idle = report.Number("/sessions/0/reaction_us/total") / 1e6;
  f.samples = report.Number("/sessions/0/reaction_us/samples");
  f.p50 = report.Number("/sessions/0/reaction_us/p50");
  f.p99 = report.Number("/sessions/0/reaction_us/p99");
  f.ok = f.ok && report.FirstSession().value("image_match", false);
}

Figures RunPeer(const fs::path& dir, std::uint32_t content) {
  const auto recorder = StartRecorder(dir, content);
  Figures f;
  const auto start = SteadyClock::now();
  const pid_t host = Spawn({ZANDREL_PEER_HOST_PATH, recorder->Port(), (dir / "bench.hdf").string()});
  int status = 0;
  rusage usage{};
  wait4(host, &status, 0, &usage);
  f.host_wall = bench::SecondsSince(start);
  f.host_cpu = CpuSeconds(usage);
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  ReadReport(recorder->Finish(), f);
  return f;
}

Figures RunEngine(const fs::path& dir, std::uint32_t content, int debug_level, EngineTrace& trace) {
  const auto recorder = StartRecorder(dir, content);
  Figures f;
  {
    TimedFrontEnd ui(trace);
    TimedLink link(trace, ui);
    Engine engine(ui, link);
    engine.Configure({.port = recorder->Port(), .image = (dir / "bench.hdf").string(), .debug_level = debug_level});

    rusage self0{}, thread0{};
    getrusage(RUSAGE_SELF, &self0);
    getrusage(RUSAGE_THREAD, &thread0);
    const auto start = SteadyClock::now();
    try {
      engine.StartButtonClick();
      f.ok = ui.LogHas("Finished transfering data.");
    } catch (const testing::ProcessEnded&) {
      std::fprintf(stderr, "engine upload failed: %s\n", ui.log.empty() ? "" : ui.log.back().c_str());
    }
    f.host_wall = bench::SecondsSince(start);
    rusage self1{}, thread1{};
    getrusage(RUSAGE_SELF, &self1);
    getrusage(RUSAGE_THREAD, &thread1);
    f.host_cpu = CpuSeconds(self1) - CpuSeconds(self0);
    trace.main_cpu += CpuSeconds(thread1) - CpuSeconds(thread0);
    trace.pumps += static_cast<std::uint64_t>(ui.pumps);
  }
  ReadReport(recorder->Finish(), f);
  return f;
}

void PrintRound(const char* name, const Figures& f) {
  std::printf(
      "  %-7s %s exchange %.3f s, wire %.3f s, lost %6.1f ms (host %6.1f + rest %5.1f), eff %.4f, "
      "reaction p50 %5.1f us p99 %6.1f us, CPU %.2f %%\n",
      name, f.ok ? "ok    " : "FAILED", f.exchange, f.wire, f.Lost() * 1e3, f.host_idle * 1e3,
      (f.Lost() - f.host_idle) * 1e3, f.Efficiency(), f.p50, f.p99, f.Cpu() * 100);
}

template <typename Get>
double Median(const std::vector<Figures>& runs, Get get) {
  std::vector<double> values;
  for (const auto& f : runs) values.push_back(get(f));
  return bench::Percentile(values, 50);
}

void PrintSummary(const char* name, const std::vector<Figures>& runs) {
  double lost = 0, host = 0, wire = 0, exchange = 0, samples = 0;
  for (const auto& f : runs) {
    lost += f.Lost();
    host += f.host_idle;
    wire += f.wire;
    exchange += f.exchange;
    samples += f.samples;
  }
  std::printf("%-7s efficiency %.4f (all rounds: %.3f s wire / %.3f s exchange)\n", name, wire / exchange, wire,
              exchange);
  std::printf("        lost %.1f ms per round: host %.1f ms + rest %.1f ms; per turn %.1f us (host %.1f + rest %.1f)\n",
              lost * 1e3 / runs.size(), host * 1e3 / runs.size(), (lost - host) * 1e3 / runs.size(),
              lost / samples * 1e6, host / samples * 1e6, (lost - host) / samples * 1e6);
  std::printf("        host reaction p50 %.1f us, p99 %.1f us (medians over rounds; %.0f turns a round)\n",
              Median(runs, [](const Figures& f) { return f.p50; }),
              Median(runs, [](const Figures& f) { return f.p99; }), samples / runs.size());
  std::printf("        host CPU %.2f %% of one core (median over rounds)\n",
              Median(runs, [](const Figures& f) { return f.Cpu(); }) * 100);
}

// A byte written at a pty's master, echoed by the far end, read back at the master.
// Two pty pairs, one echoed by a blocking select/read loop, one by the engine
// (ReceiveByte and SendByte over ComPortLink, on a thread of its own that waits on the
// port and the hand-over queue), pinged in turn: the round trip without the simulator's
// pacing.
struct EchoTimes {
  std::vector<double> blocking, engine;
};

// One round trip through `master`, in microseconds; -1 when the echo did not come.
double Ping(int master, std::uint8_t value) {
  // Let the far end settle into its wait first.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  const auto start = SteadyClock::now();
  if (write(master, &value, 1) != 1) return -1;
  pollfd p{master, POLLIN, 0};
  if (poll(&p, 1, 1000) != 1) return -1;
  std::uint8_t back = 0;
  if (read(master, &back, 1) != 1 || back != value) return -1;
  return Micros(SteadyClock::now() - start);
}

EchoTimes EchoComparison(int samples) {
  testing::Pty blocking_pty, engine_pty;
  blocking_pty.MakeRaw();
  engine_pty.MakeRaw();
  const std::string& blocking_slave = blocking_pty.SlavePath();
  const std::string& engine_slave = engine_pty.SlavePath();
  const int blocking_master = blocking_pty.Master();
  const int engine_master = engine_pty.Master();
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};

  std::thread blocking([&] {
    const int fd = open(blocking_slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios line{};
    tcgetattr(fd, &line);
    cfmakeraw(&line);
    tcsetattr(fd, TCSANOW, &line);
    ++ready;
    while (!stop) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(fd, &readable);
      timeval limit{0, 100000};
      if (select(fd + 1, &readable, nullptr, nullptr, &limit) != 1) continue;
      std::uint8_t value = 0;
      if (read(fd, &value, 1) == 1 && write(fd, &value, 1) != 1) break;
    }
    close(fd);
  });

  testing::ScriptedFrontEnd ui;
  ComPortLink link;
  Engine engine(ui, link);
  engine.Configure({.port = engine_slave});
  std::thread echo([&] {
    if (!engine.OpenSerialPort()) std::exit(1);
    ++ready;
    while (!stop) {
      std::uint8_t value = 0;
      if (engine.ReceiveByte(value)) engine.SendByte(value);
    }
    engine.CloseSerialPort();
  });
  while (ready < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  EchoTimes times;
  for (int i = 0; i < samples; ++i) {
    const auto value = static_cast<std::uint8_t>(i);
    times.blocking.push_back(Ping(blocking_master, value));
    times.engine.push_back(Ping(engine_master, value));
  }
  stop = true;
  Ping(engine_master, 0);  // wakes the engine's wait at once
  blocking.join();
  echo.join();
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 8;
  std::uint32_t content = 64 * 1024;
  int debug_level = 0;
  int echo_samples = 2000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--size" && i + 1 < argc) {
      content = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (arg == "--echo" && i + 1 < argc) {
      echo_samples = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--debug-level" && i + 1 < argc) {
      debug_level = std::atoi(argv[++i]);
    } else {
      std::fprintf(
          stderr,
          "usage: peer_bench [--rounds N (8)] [--size BYTES (65536)] [--debug-level N (0)] [--echo PINGS (2000)]\n");
      return 2;
    }
  }

  // The engine raises its thread's priority when an upload starts; whatever this thread
  // starts afterwards inherits it. Raise it here, once, so that every simulator, every
  // peer_host and the engine run at the same priority from the first round on.
  RaiseProcessPriority();
  const int nice = getpriority(PRIO_PROCESS, 0);

  std::optional<testing::TempFolder> folder(std::in_place, "zandrel-peer-");
  const fs::path dir = folder->Path();

  std::printf(
      "peer_bench: %u bytes of content at %u baud (emulated), %d rounds, each: peer_host and the engine, "
      "each first in every other round (debug level %d); nice %d for all processes\n",
      content, kBaud, rounds, debug_level, nice);
  std::printf(
      "CPU: peer_host = its own user+system time (wait4) / its run time; engine = this process's user+system "
      "time (getrusage RUSAGE_SELF: main thread and serial worker; the simulator is another process) / the "
      "run time of StartButtonClick\n");
  std::printf(
      "lost = exchange - wire; host = the simulator's reactions added up (its byte out -> the host's answer "
      "in); rest = the simulator's own turnaround\n");
  std::fflush(stdout);

  std::vector<Figures> peer, engine;
  EngineTrace trace;
  bool all_ok = true;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d\n", round);
    // Each goes first in every other round, so that neither always meets the machine as
    // the other left it (caches, clock speed, the simulator's files).
    const auto run_peer = [&] {
      peer.push_back(RunPeer(dir, content));
      PrintRound("peer", peer.back());
    };
    const auto run_engine = [&] {
      engine.push_back(RunEngine(dir, content, debug_level, trace));
      PrintRound("engine", engine.back());
    };
    if (round % 2 == 1) {
      run_peer();
      run_engine();
    } else {
      run_engine();
      run_peer();
    }
    std::fflush(stdout);
    all_ok = all_ok && peer.back().ok && engine.back().ok;
  }
  folder.reset();

  std::printf("\nsummary over %d rounds\n", rounds);
  PrintSummary("peer", peer);
  PrintSummary("engine", engine);

  double peer_lost = 0, engine_lost = 0;
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    peer_lost += peer[i].Lost();
    engine_lost += engine[i].Lost();
    ratios.push_back(peer[i].Lost() / engine[i].Lost());
  }
  const double ratio = peer_lost / engine_lost;
  const double engine_cpu = Median(engine, [](const Figures& f) { return f.Cpu(); });
  std::printf(
      "\nlost time of peer_host / lost time of the engine: %.3f (all rounds; per round min %.3f, median %.3f, "
      "max %.3f)\n",
      ratio, bench::Percentile(ratios, 0), bench::Percentile(ratios, 50), bench::Percentile(ratios, 100));
  std::printf("goal: ratio >= 1.0 ... %s; engine CPU <= 5 %% ... %s (%.2f %%)\n", ratio >= 1.0 ? "met" : "NOT met",
              engine_cpu <= 0.05 ? "met" : "NOT met", engine_cpu * 100);

  // Where the engine's reaction goes, per turn, from the stamps in this process.
  const double turns = static_cast<double>(std::max<std::uint64_t>(trace.turns, 1));
  double engine_samples = 0, engine_idle = 0, peer_samples = 0, peer_idle = 0, engine_cpu_s = 0, engine_wall = 0;
  for (int i = 0; i < rounds; ++i) {
    engine_samples += engine[i].samples;
    engine_idle += engine[i].host_idle;
    peer_samples += peer[i].samples;
    peer_idle += peer[i].host_idle;
    engine_cpu_s += engine[i].host_cpu;
    engine_wall += engine[i].host_wall;
  }
  const double engine_mean = engine_idle / engine_samples * 1e6;
  const double peer_mean = peer_idle / peer_samples * 1e6;
  const double wake =
      trace.wake_to_delivery_us / static_cast<double>(std::max<std::uint64_t>(trace.woken_deliveries, 1));
  const double handled = trace.delivery_to_send_us / turns;
  std::printf("\nthe engine's reaction, mean per turn: %.1f us (peer_host: %.1f us, difference %.1f us)\n", engine_mean,
              peer_mean, engine_mean - peer_mean);
  std::printf("  main thread awake -> byte handed to the engine (queue drain, read): %.1f us\n", wake);
  std::printf("  byte handed over -> answer handed to the port: %.1f us (p50 %.1f, p99 %.1f)\n", handled,
              bench::Percentile(trace.delivery_to_send, 50), bench::Percentile(trace.delivery_to_send, 99));
  std::printf("  inside the port's Send (lock, write): %.1f us per send\n",
              trace.send_us / static_cast<double>(std::max<std::uint64_t>(trace.turns, 1)));
  std::printf(
      "  the rest, recorder's byte out -> main thread awake (pty, the main thread's wake-up from its wait "
      "on the port and the queue) and the answer's way back: %.1f us\n",
      engine_mean - wake - handled);
  std::printf(
      "  per round: %.0f waits, %.0f deliveries, %.0f turns, %.0f pumps, %.0f hand-overs run; main thread CPU "
      "%.2f %%, serial worker %.2f %% of one core\n",
      static_cast<double>(trace.waits) / rounds, static_cast<double>(trace.deliveries) / rounds, turns / rounds,
      static_cast<double>(trace.pumps) / rounds, static_cast<double>(trace.hand_overs) / rounds,
      trace.main_cpu / engine_wall * 100, (engine_cpu_s - trace.main_cpu) / engine_wall * 100);

  const EchoTimes echo = EchoComparison(echo_samples);
  auto lost_pings = [](const std::vector<double>& v) { return std::count(v.begin(), v.end(), -1.0); };
  std::printf(
      "\npty echo round trip without the simulator, %d pings each, interleaved (master write -> far end "
      "reads and writes back -> master read):\n"
      "  blocking select/read: p50 %.1f us, p99 %.1f us; engine (ReceiveByte, SendByte): "
      "p50 %.1f us, p99 %.1f us; difference of the p50s %.1f us; lost pings %ld / %ld\n",
      echo_samples, bench::Percentile(echo.blocking, 50), bench::Percentile(echo.blocking, 99),
      bench::Percentile(echo.engine, 50), bench::Percentile(echo.engine, 99),
      bench::Percentile(echo.engine, 50) - bench::Percentile(echo.blocking, 50),
      static_cast<long>(lost_pings(echo.blocking)), static_cast<long>(lost_pings(echo.engine)));
  return all_ok ? 0 : 1;
}
