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

zandrel::sim::Simulator* running = nullptr;

extern "C" void OnSignal(int) {
  if (running) running->Stop();
}

// STEP=VALUE, VALUE decimal or 0x-prefixed hexadecimal.
zandrel::sim::ByteFault ParseByteFault(const std::string& text, bool insert) {
  const auto equals = text.rfind('=');
  if (equals == std::string::npos || equals == 0) throw CLI::ValidationError("expected STEP=VALUE, got " + text);
  const unsigned long value = std::stoul(text.substr(equals + 1), nullptr, 0);
  if (value > 255) throw CLI::ValidationError("a byte is 0 to 255: " + text);
  return {text.substr(0, equals), static_cast<std::uint8_t>(value), insert};
}

// CHUNK or CHUNK:TIMES.
zandrel::sim::ChunkRefusal ParseRefusal(const std::string& text) {
  zandrel::sim::ChunkRefusal refusal;
  const auto colon = text.find(':');
  refusal.chunk = static_cast<std::uint32_t>(std::stoul(text.substr(0, colon)));
  if (colon != std::string::npos) refusal.times = std::stoi(text.substr(colon + 1));
  return refusal;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zandrel::sim;
  Config config;
  std::string write_image, report_path = "-";
  bool write_only = false, list_steps = false, no_announce = false;
  std::vector<std::string> wrong_bytes, extra_bytes, refusals;
  unsigned announce_delay = 100, block_delay = 0, open_timeout = 60, reply_timeout = 10000, leave_timeout = 60;
  std::uint32_t content_size = 0;

  CLI::App app{"Simulated recorder boot loader (or loop-back plug) on a pseudo-terminal"};
  app.add_option("--image", config.image_path, "Expected image file (.hdf)");
  auto* size_option = app.add_option("--content-size", content_size, "Make the expected image with this content size");
  app.add_option("--seed", config.seed, "Seed of the made image's content")->capture_default_str();
  app.add_option("--write-image", write_image, "Write the made image to this path (before serving)")
      ->needs(size_option);
  app.add_flag("--write-only", write_only, "Only write the image, then exit");
  app.add_flag("--list-steps", list_steps, "Print the step names of this image's upload, then exit");
  app.add_option("--link", config.link_path, "Make a symbolic link to the slave device here");
  app.add_flag("--loopback", config.loopback, "Loop-back plug: echo every byte");
  app.add_option("--drop-byte", config.drop_byte, "Loop-back: do not echo the K-th byte of a session (from 1)");
  app.add_option("--corrupt-byte", config.corrupt_byte, "Loop-back: echo the K-th byte changed (from 1)");
  app.add_option("--refuse-chunk", refusals, "Answer 2 to chunk G (over the whole upload, from 0); G:2 twice");
  app.add_option("--silent-at", config.silent_at, "Fall silent at this step (see --list-steps)");
  app.add_option("--wrong-byte", wrong_bytes, "STEP=VALUE: send VALUE in place of the right byte");
  app.add_option("--extra-byte", extra_bytes, "STEP=VALUE: send VALUE just before the right byte");
  app.add_flag("--no-announce", no_announce, "Never announce (say nothing at all)");
  app.add_option("--announce-delay", announce_delay, "Milliseconds from the host's open to the announcement")
      ->capture_default_str();
  app.add_option("--fault-session", config.fault_session, "Apply the faults in this session only (0: all)")
      ->capture_default_str();
  app.add_option("--baud", config.baud, "Emulate a line of this speed (0: pty speed)")->capture_default_str();
  app.add_option("--block-delay", block_delay, "Milliseconds of pause before each block request");
  app.add_option("--sessions", config.sessions, "Host sessions to serve one after another")->capture_default_str();
  app.add_option("--open-timeout", open_timeout, "Seconds to wait for the host to open the port")->capture_default_str();
  app.add_option("--reply-timeout", reply_timeout, "Milliseconds to wait for each reply of the host")
      ->capture_default_str();
  app.add_option("--leave-timeout", leave_timeout, "Seconds to wait for the host to close the port")
      ->capture_default_str();
  app.add_option("--report", report_path, "Where the JSON report goes ('-': standard output)")->capture_default_str();

  try {
    app.parse(argc, argv);
    for (const auto& text : wrong_bytes) config.byte_faults.push_back(ParseByteFault(text, false));
    for (const auto& text : extra_bytes) config.byte_faults.push_back(ParseByteFault(text, true));
    for (const auto& text : refusals) config.refusals.push_back(ParseRefusal(text));
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  } catch (const std::exception& e) {
    std::cerr << "zandrel-sim: " << e.what() << "\n";
    return 2;
  }
  if (size_option->count()) config.content_size = content_size;
  config.announce = !no_announce;
  config.announce_delay = std::chrono::milliseconds(announce_delay);
  config.block_delay = std::chrono::milliseconds(block_delay);
  config.open_timeout = std::chrono::seconds(open_timeout);
  config.reply_timeout = std::chrono::milliseconds(reply_timeout);
  config.leave_timeout = std::chrono::seconds(leave_timeout);

  try {
    if (!write_image.empty()) {
      SaveImage(write_image, MakeImage(content_size, config.seed));
      if (write_only) return 0;
    }
    if (list_steps) {
      const Bytes image = config.image_path.empty() ? MakeImage(content_size, config.seed) : LoadImage(config.image_path);
      if (image.size() < kImagePrefix) throw std::runtime_error("the image is shorter than 20 bytes");
      for (const auto& step : StepNames(HeaderContentSize(image.data() + 2))) std::cout << step << "\n";
      return 0;
    }

    Simulator simulator(config);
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
    const std::string json = report.ToJson();
    if (report_path == "-") {
      std::cout << json << std::flush;
    } else {
      std::ofstream out(report_path, std::ios::trunc);
      out << json;
      if (!out) throw std::runtime_error("cannot write the report to " + report_path);
    }
    return report.ok() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "zandrel-sim: " << e.what() << "\n";
    return 2;
  }
}
