// The byte link's receive latency and its idle cost, on a real pseudo-terminal:
//  - time from a byte written at the far end to ReceiveByte returning it (p50, p99);
//  - CPU seconds per wall second while ReceiveByte waits in silence, and during a
//    one-second Pause.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "bench/bench_util.h"
#include "engine/com_port_link.h"
#include "engine/engine.h"
#include "tests/support/pty.h"
#include "tests/support/scripted_front_end.h"

using namespace zandrel;
using SteadyClock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 10000;
  testing::Pty pty;
  const int master = pty.Master();
  testing::ScriptedFrontEnd ui;
  ComPortLink link;
  Engine engine(ui, link);
  engine.Configure({.port = pty.SlavePath()});
  if (!engine.OpenSerialPort()) return 1;

  std::vector<SteadyClock::time_point> written(static_cast<std::size_t>(samples));
  std::atomic<int> ready{-1};
  std::thread writer([&] {
    for (int i = 0; i < samples; ++i) {
      while (ready.load() != i) std::this_thread::sleep_for(std::chrono::microseconds(20));
      // Let the main thread settle into its wait before the byte arrives.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      const char byte = static_cast<char>(i & 0xFF);
      written[static_cast<std::size_t>(i)] = SteadyClock::now();
      if (write(master, &byte, 1) != 1) std::abort();
    }
  });

  std::vector<double> latency_us;
  latency_us.reserve(static_cast<std::size_t>(samples));
  int lost = 0;
  for (int i = 0; i < samples; ++i) {
    ready.store(i);
    std::uint8_t value = 0;
    const bool got = engine.ReceiveByte(value);
    const auto now = SteadyClock::now();
    if (!got || value != (i & 0xFF)) ++lost;
    latency_us.push_back(std::chrono::duration<double, std::micro>(now - written[static_cast<std::size_t>(i)]).count());
  }
  writer.join();

  std::printf("receive latency over %d bytes: p50 %.1f us, p99 %.1f us, max %.1f us, wrong or lost %d\n", samples,
              bench::Percentile(latency_us, 50), bench::Percentile(latency_us, 99), bench::Percentile(latency_us, 100),
              lost);

  auto cpu_share = [](auto&& what) {
    const double cpu0 = bench::ProcessCpuSeconds();
    const auto start = SteadyClock::now();
    what();
    return (bench::ProcessCpuSeconds() - cpu0) / bench::SecondsSince(start);
  };
  std::uint8_t value = 0;
  const double silent = cpu_share([&] { engine.ReceiveByte(value); });
  std::printf("CPU while ReceiveByte waits in silence: %.2f %% of one core\n", silent * 100);

  const double paused = cpu_share([&] { engine.Pause(100000); });
  std::printf("CPU during Pause(100000): %.2f %% of one core\n", paused * 100);
  for (int ticks : {150, 200, 1000}) {
    std::vector<double> errors;
    for (int i = 0; i < 200; ++i) {
      const auto start = SteadyClock::now();
      engine.Pause(ticks);
      errors.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count() - ticks * 10.0);
    }
    std::printf("Pause(%d) overshoot: p50 %.1f us, p99 %.1f us, max %.1f us\n", ticks, bench::Percentile(errors, 50),
                bench::Percentile(errors, 99), bench::Percentile(errors, 100));
  }
  engine.CloseSerialPort();
  return lost == 0 ? 0 : 1;
}
