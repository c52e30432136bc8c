// zandrel-sim: the simulated recorder (or loop-back plug) on a pseudo-terminal.
//
// Prints the slave device's path on the first line of standard output (and links it
// where --link says), serves the host's sessions, then writes the JSON report.
// Exit code: 0 when every session ended well, 1 otherwise, 2 on a usage or set-up
// error.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "sim/simulator.h"

namespace {

using namespace zandrel::sim;

Simulator* running = nullptr;

extern "C" void OnSignal(int) {
  if (running) running->Stop();
}

// The command line: the simulator's configuration and what to do besides serving.
struct Options {
  Config config;
  std::string write_image;
  std::string report_path = "-";
  bool write_only = false;
  bool list_steps = false;
  bool no_announce = false;
  std::vector<std::string> wrong_bytes, extra_bytes, refusals;
  unsigned announce_delay = 100, block_delay = 0, open_timeout = 60, reply_timeout = 10000, leave_timeout = 60,
           adapter_latency = 0;
  std::uint32_t content_size = 0;
  CLI::Option* content_size_option = nullptr;
  std::string replay;
};

void AddOptions(CLI::App& app, Options& o) {
  Config& c = o.config;
  app.add_option("--image", c.image_path, "Expected image file (.hdf)");
  o.content_size_option =
      app.add_option("--content-size", o.content_size, "Make the expected image with this content size");
  app.add_option("--seed", c.seed, "Seed of the made image's content")->capture_default_str();
  app.add_option("--write-image", o.write_image, "Write the made image to this path (before serving)")
      ->needs(o.content_size_option);
  app.add_flag("--write-only", o.write_only, "Only write the image, then exit");
  app.add_flag("--list-steps", o.list_steps, "Print the step names of this image's upload, then exit");
  app.add_option("--link", c.link_path, "Make a symbolic link to the slave device here");
  app.add_flag("--loopback", c.loopback, "Loop-back plug: echo every byte");
  app.add_option("--drop-byte", c.drop_byte, "Loop-back: do not echo the K-th byte of a session (from 1)");
  app.add_option("--corrupt-byte", c.corrupt_byte, "Loop-back: echo the K-th byte changed (from 1)");
  app.add_option("--refuse-chunk", o.refusals, "Answer 2 to chunk G (over the whole upload, from 0); G:2 twice");
  app.add_option("--silent-at", c.silent_at, "Fall silent at this step (see --list-steps)");
  app.add_option("--wrong-byte", o.wrong_bytes, "STEP=VALUE: send VALUE in place of the right byte");
  app.add_option("--extra-byte", o.extra_bytes, "STEP=VALUE: send VALUE just before the right byte");
  app.add_flag("--no-announce", o.no_announce, "Never announce (say nothing at all)");
  app.add_option("--announce-delay", o.announce_delay, "Milliseconds from the host's open to the announcement")
      ->capture_default_str();
  app.add_option("--fault-session", c.fault_session, "Apply the faults in this session only (0: all)")
      ->capture_default_str();
  app.add_option("--baud", c.baud, "Emulate a line of this speed (0: pty speed)")->capture_default_str();
  app.add_option("--block-delay", o.block_delay, "Milliseconds of pause before each block request");
  app.add_option("--adapter-latency", o.adapter_latency,
                 "Hold the bytes sent to the host as an FTDI USB adapter does: until its latency timer of this "
                 "many milliseconds runs out, or 62 bytes wait (0: send at once)")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  app.add_option("--sessions", c.sessions, "Host sessions to serve one after another")->capture_default_str();
  app.add_option("--open-timeout", o.open_timeout, "Seconds to wait for the host to open the port")
      ->capture_default_str();
  app.add_option("--reply-timeout", o.reply_timeout, "Milliseconds to wait for each reply of the host")
      ->capture_default_str();
  app.add_option("--leave-timeout", o.leave_timeout, "Seconds to wait for the host to close the port")
      ->capture_default_str();
  app.add_option("--replay", o.replay,
                 "Play the far end of a trace (zandrel-cli --trace): the recorder's bytes with the recorded "
                 "spacing, the host's expected in order; no image is needed and no fault applies")
      ->option_text("TRACE");
  app.add_option("--report", o.report_path, "Where the JSON report goes ('-': standard output)")->capture_default_str();
}

// STEP=VALUE, VALUE decimal or 0x-prefixed hexadecimal.
ByteFault ParseByteFault(const std::string& text, bool insert) {
  const auto equals = text.rfind('=');
  if (equals == std::string::npos || equals == 0) throw CLI::ValidationError("expected STEP=VALUE, got " + text);
  const unsigned long value = std::stoul(text.substr(equals + 1), nullptr, 0);
  if (value > 255) throw CLI::ValidationError("a byte is 0 to 255: " + text);
  return {text.substr(0, equals), static_cast<std::uint8_t>(value), insert};
}

// CHUNK or CHUNK:TIMES.
ChunkRefusal ParseRefusal(const std::string& text) {
  ChunkRefusal refusal;
  const auto colon = text.find(':');
  refusal.chunk = static_cast<std::uint32_t>(std::stoul(text.substr(0, colon)));
  if (colon != std::string::npos) refusal.times = std::stoi(text.substr(colon + 1));
  return refusal;
}

// The faults given as text; throws CLI::ValidationError or std::invalid_argument.
void ParseFaults(Options& o) {
  for (const auto& text : o.wrong_bytes) o.config.byte_faults.push_back(ParseByteFault(text, false));
  for (const auto& text : o.extra_bytes) o.config.byte_faults.push_back(ParseByteFault(text, true));
  for (const auto& text : o.refusals) o.config.refusals.push_back(ParseRefusal(text));
}

// The options kept as plain numbers and flags, into the configuration.
void FinishConfig(Options& o) {
  Config& c = o.config;
  if (o.content_size_option->count()) c.content_size = o.content_size;
  c.announce = !o.no_announce;
  c.announce_delay = std::chrono::milliseconds(o.announce_delay);
  c.block_delay = std::chrono::milliseconds(o.block_delay);
  c.adapter_latency = std::chrono::milliseconds(o.adapter_latency);
  c.open_timeout = std::chrono::seconds(o.open_timeout);
  c.reply_timeout = std::chrono::milliseconds(o.reply_timeout);
  c.leave_timeout = std::chrono::seconds(o.leave_timeout);
  if (!o.replay.empty()) {
    try {
      c.replay = zandrel::trace::ReadTrace(o.replay);
    } catch (const zandrel::trace::TraceError& e) {
      throw std::runtime_error(o.replay + ": " + e.what());
    }
  }
}

// --write-image and --list-steps; true when the program is to end after them.
bool WriteImageOrListSteps(const Options& o) {
  if (!o.write_image.empty()) {
    SaveImage(o.write_image, MakeImage(o.content_size, o.config.seed));
    if (o.write_only) return true;
  }
  if (!o.list_steps) return false;
  const Bytes image =
      o.config.image_path.empty() ? MakeImage(o.content_size, o.config.seed) : LoadImage(o.config.image_path);
  if (image.size() < kImagePrefix) throw std::runtime_error("the image is shorter than 20 bytes");
  for (const auto& step : StepNames(HeaderContentSize(image.data() + 2))) std::cout << step << "\n";
  return true;
}

void WriteReport(const Report& report, const std::string& path) {
  const std::string json = report.ToJson();
  if (path == "-") {
    std::cout << json << std::flush;
    return;
  }
  std::ofstream out(path, std::ios::trunc);
  out << json;
  if (!out) throw std::runtime_error("cannot write the report to " + path);
}

// Serves the sessions and writes the report; the exit code.
int Serve(const Options& o) {
  Simulator simulator(o.config);
  // Handlers first: Start makes the link, and a signal must not leave it behind.
  running = &simulator;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string slave = simulator.Start();
  std::cout << slave << std::endl;

  const Report report = simulator.Run();
  running = nullptr;
  WriteReport(report, o.report_path);
  return report.Ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"Simulated recorder boot loader (or loop-back plug) on a pseudo-terminal"};
  AddOptions(app, options);
  try {
    app.parse(argc, argv);
    ParseFaults(options);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  } catch (const std::exception& e) {
    std::cerr << "zandrel-sim: " << e.what() << "\n";
    return 2;
  }
  try {
    FinishConfig(options);
    if (WriteImageOrListSteps(options)) return 0;
    return Serve(options);
  } catch (const std::exception& e) {
    std::cerr << "zandrel-sim: " << e.what() << "\n";
    return 2;
  }
}
