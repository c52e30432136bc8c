// Whole uploads against the simulated recorder, run as a separate process so that the
// CPU figures are the host's alone:
//  (1) 256 KiB at pty speed: seconds, and the host's reaction time to each byte the
//      recorder sent (p50, p99) as the simulator measured it;
//  (2) 64 KiB on an emulated 115200-baud line: efficiency (the wire's own time over the
//      actual time) and the host's CPU seconds per wall second;
//  (3) the same 256 KiB at pty speed with and without a trace of every byte (--trace),
//      in alternate rounds: the traced run's time and reaction times over the plain one's;
//  (4) 64 KiB on the 115200-baud line through a simulated FTDI adapter whose latency
//      timer is 16 ms (Windows' default) and 1 ms (what the program sets or asks for),
//      beside the plain line: each run's exchange time and its ratio to the plain one's.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/bench_util.h"
#include "engine/com_port_link.h"
#include "engine/engine.h"
#include "engine/trace_port.h"
#include "tests/support/scripted_front_end.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_folder.h"

using namespace zandrel;
namespace fs = std::filesystem;

namespace {

struct Result {
  double seconds = 0;
  double cpu = 0;
  testing::SimReport report;
  bool ok = false;
};

// With `trace`, every byte also goes into a trace written there, as zandrel-cli --trace
// writes it.
// With `latency_ms`, the simulator's bytes reach the host through an FTDI adapter with
// that latency timer.
Result RunUpload(const fs::path& dir, std::uint32_t content, std::uint32_t baud, const fs::path* trace = nullptr,
                 unsigned latency_ms = 0) {
  const fs::path image = dir / "bench.hdf";
  testing::SimProcess sim(dir,
                          {"--content-size", std::to_string(content), "--write-image", image.string(), "--baud",
                           std::to_string(baud), "--adapter-latency", std::to_string(latency_ms)},
                          std::chrono::seconds(4));

  testing::ScriptedFrontEnd ui;
  ComPortLink serial_link;
  std::optional<trace::TraceWriter> writer;
  std::optional<TracePort> traced;
  if (trace) {
    trace::Trace head;
    head.run = "upload";
    writer.emplace(trace->string(), head);
    traced.emplace(serial_link, *writer);
  }
  LinkPort& link = traced ? static_cast<LinkPort&>(*traced) : serial_link;
  Engine engine(ui, link);
  // Level 1 keeps the (absent) window open and adds the diagnostic lines.
  engine.Configure({.port = sim.Port(), .image = image.string(), .debug_level = 1});

  Result result;
  const double cpu0 = bench::ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  try {
    engine.StartButtonClick();
    result.ok = ui.LogHas("Finished transfering data.");
  } catch (const testing::ProcessEnded& end) {
    std::fprintf(stderr, "upload failed: %s\n", ui.log.empty() ? "" : ui.log.back().c_str());
  }
  result.seconds = bench::SecondsSince(start);
  result.cpu = (bench::ProcessCpuSeconds() - cpu0) / result.seconds;

  if (writer) result.ok = writer->Close() && result.ok;

  result.report = sim.Finish();
  result.ok = result.ok && result.report.FirstSession().value("image_match", false);
  return result;
}

}  // namespace

int main() {
  const testing::TempFolder folder("zandrel-bench-");
  const fs::path& dir = folder.Path();

  const Result fast = RunUpload(dir, 256 * 1024, 0);
  std::printf("256 KiB at pty speed: %.2f s, %s; host reaction p50 %.1f us, p99 %.1f us; host CPU %.1f %%\n",
              fast.seconds, fast.ok ? "image received intact" : "FAILED",
              fast.report.Number("/sessions/0/reaction_us/p50"), fast.report.Number("/sessions/0/reaction_us/p99"),
              fast.cpu * 100);

  const Result wire = RunUpload(dir, 64 * 1024, 115200);
  const double bytes =
      wire.report.Number("/sessions/0/bytes_to_host") + wire.report.Number("/sessions/0/bytes_from_host");
  // The protocol is lock-step: the two directions never overlap, so the wire's own time
  // is every byte's 10 bit times in turn.
  const double wire_seconds = bytes * 10 / 115200;
  // The exchange as the recorder saw it, from its announcement to the completion (the
  // simulator waits a moment after the port opens before it announces itself).
  const double exchange_seconds = wire.report.Number("/sessions/0/seconds");
  // The time the line stood idle waiting for the host's answers; the rest of the gap is
  // the simulator's own turnaround.
  const double host_idle_seconds = wire.report.Number("/sessions/0/reaction_us/total") / 1e6;
  std::printf(
      "64 KiB at 115200 baud: %.3f s on the wire, exchange %.3f s (whole run %.2f s), %s\n"
      "  efficiency %.3f (wire / exchange); %.3f counting only the line's wait for the host\n"
      "  host reaction p50 %.1f us, p99 %.1f us; host CPU %.2f %% of one core\n",
      wire_seconds, exchange_seconds, wire.seconds, wire.ok ? "image received intact" : "FAILED",
      wire_seconds / exchange_seconds, wire_seconds / (wire_seconds + host_idle_seconds),
      wire.report.Number("/sessions/0/reaction_us/p50"), wire.report.Number("/sessions/0/reaction_us/p99"),
      wire.cpu * 100);
  // Alternate rounds, so that a slow moment of the machine falls on both kinds alike.
  constexpr int kRounds = 4;
  double plain_s = 0, traced_s = 0, plain_p50 = 0, traced_p50 = 0, plain_p99 = 0, traced_p99 = 0;
  bool rounds_ok = true;
  const fs::path trace_path = dir / "bench.trace";
  for (int round = 0; round < kRounds; ++round) {
    const Result plain = RunUpload(dir, 256 * 1024, 0);
    const Result traced = RunUpload(dir, 256 * 1024, 0, &trace_path);
    rounds_ok = rounds_ok && plain.ok && traced.ok;
    plain_s += plain.seconds;
    traced_s += traced.seconds;
    plain_p50 += plain.report.Number("/sessions/0/reaction_us/p50");
    traced_p50 += traced.report.Number("/sessions/0/reaction_us/p50");
    plain_p99 += plain.report.Number("/sessions/0/reaction_us/p99");
    traced_p99 += traced.report.Number("/sessions/0/reaction_us/p99");
  }
  std::printf(
      "256 KiB at pty speed, %d rounds each, with a trace / without: time %.3f (%.2f s / %.2f s), host reaction "
      "p50 %.3f (%.1f us / %.1f us), p99 %.3f; trace of %.0f KiB%s\n",
      kRounds, traced_s / plain_s, traced_s / kRounds, plain_s / kRounds, traced_p50 / plain_p50, traced_p50 / kRounds,
      plain_p50 / kRounds, traced_p99 / plain_p99,
      static_cast<double>(fs::exists(trace_path) ? fs::file_size(trace_path) : 0) / 1024, rounds_ok ? "" : ", FAILED");

  // The recorder's bytes through an FTDI adapter: each of them comes alone, so each waits
  // out the latency timer before the host can answer it.
  const Result ftdi16 = RunUpload(dir, 64 * 1024, 115200, nullptr, 16);
  const Result ftdi1 = RunUpload(dir, 64 * 1024, 115200, nullptr, 1);
  const auto exchange = [](const Result& r) { return r.report.Number("/sessions/0/seconds"); };
  const bool ftdi_ok = ftdi16.ok && ftdi1.ok;
  std::printf(
      "64 KiB at 115200 baud through an FTDI adapter: latency timer 16 ms %.2f s, 1 ms %.2f s, no adapter %.2f s "
      "(exchange times)\n"
      "  16 ms / 1 ms %.2f; 16 ms / no adapter %.2f; 1 ms / no adapter %.2f; %.0f bytes to the host%s\n",
      exchange(ftdi16), exchange(ftdi1), exchange_seconds, exchange(ftdi16) / exchange(ftdi1),
      exchange(ftdi16) / exchange_seconds, exchange(ftdi1) / exchange_seconds,
      ftdi16.report.Number("/sessions/0/bytes_to_host"), ftdi_ok ? ", images received intact" : ", FAILED");
  return fast.ok && wire.ok && rounds_ok && ftdi_ok ? 0 : 1;
}
