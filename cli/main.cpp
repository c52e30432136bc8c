// zandrel-cli: the upload engine without a window, for terminals and scripts.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/interrupt.h"
#include "cli/port_info.h"
#include "cli/terminal_front_end.h"
#include "engine/com_port_link.h"
#include "engine/command_line.h"
#include "engine/engine.h"
#include "serial/com_port.h"

namespace {

using zandrel::ComPortLink;
using zandrel::Engine;
using zandrel::TransferSpeed;
using zandrel::cli::IsTerminal;
using zandrel::cli::kStoppedShort;
using zandrel::cli::StandardStream;
using zandrel::cli::TerminalFrontEnd;
using zandrel::cli::TerminalOptions;

constexpr const char* kExitCodes =
    "Exit codes:\n"
    "  0        the upload or the cable test ran to its end; check: the image is valid\n"
    "  1..254   a protocol step failed at this error location (a Ctrl-C ends at the\n"
    "           location of the wait it stopped)\n"
    "  255      a failed step at a location above 254 (the log shows it in full); the\n"
    "           image not found, its size wrong or its leading bytes wrong; the port\n"
    "           not opened; a question answered Cancel; a second Ctrl-C; a wrong\n"
    "           command line";

struct RunArgs {
  std::string port;
  std::string speed = "normal";
  int debug_level = 0;
  bool yes = false;
  std::string image;
};

void AddRunOptions(CLI::App* command, RunArgs& args) {
  command->add_option("--port", args.port, "Serial port device, e.g. /dev/ttyUSB0")->required();
  command->add_option("--speed", args.speed, "Transfer speed")
      ->check(CLI::IsMember({"normal", "slow", "very-slow"}))
      ->capture_default_str();
  command
      ->add_option("-d,--debug", args.debug_level,
                   "Diagnostic level: 1 and up adds log lines, 3 also writes "
                   "the copy debug9200.kvl")
      ->check(CLI::Range(0, 3));
  command->add_flag("--yes", args.yes, "Answer OK to every question");
}

TerminalOptions OptionsFor(const RunArgs& args) {
  static const std::map<std::string, TransferSpeed> speeds = {
      {"normal", TransferSpeed::Normal}, {"slow", TransferSpeed::Slow}, {"very-slow", TransferSpeed::VerySlow}};
  TerminalOptions options;
  options.speed = speeds.at(args.speed);
  options.assume_yes = args.yes;
  options.can_ask = IsTerminal(StandardStream::Input);
  options.show_progress = IsTerminal(StandardStream::Error);
  options.stdout_is_terminal = IsTerminal(StandardStream::Output);
  return options;
}

// upload and cable-test: the engine's run, as the window's button starts it.
int Run(const RunArgs& args, bool upload) {
  zandrel::cli::Interrupts::Install();
  ComPortLink link;
  TerminalFrontEnd front_end(OptionsFor(args), link);
  Engine engine{front_end, link};
  front_end.Attach(engine);
  engine.SerialPortName = args.port;
  engine.HdfFileName = args.image;
  engine.DebugLevel = args.debug_level;

  if (upload) {
    // The window shows this once at start-up; here it matters only before an upload (the
    // cable test's own prompt has the cable taken off the recorder).
    front_end.ShowPowerOffReminder();
    front_end.ProcessMessages();
    if (engine.StopRequested) return front_end.Finish();
    engine.StartButtonClick();
  } else {
    engine.CableTestButtonClick();
  }
  return front_end.Finish();
}

// check: the image check and its block plan; nothing is sent.
int Check(const std::string& image) {
  ComPortLink link;
  TerminalFrontEnd front_end(TerminalOptions{}, link);
  Engine engine{front_end, link};
  front_end.Attach(engine);
  engine.HdfFileName = image;
  try {
    engine.OpenHdfFile();
  } catch (const zandrel::EInOutError& error) {
    front_end.ShowError(error.what());
    return kStoppedShort;
  }
  return engine.StopRequested ? kStoppedShort : 0;
}

// ports: what ListComPorts finds, with what sysfs tells of each.
int Ports() {
  std::vector<std::string> ports;
  zandrel::ListComPorts(ports);
  if (ports.empty()) std::fputs("No serial port that can be opened was found.\n", stderr);
  for (const auto& port : ports) std::puts(zandrel::cli::FormatPortInfo(zandrel::cli::DescribePort(port)).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Uploads new software to a Humax PVR-9200, PVR-9150 or PVR-9300 through an RS-232 cable, "
      "without a window.",
      "zandrel-cli"};
  app.set_version_flag("--version", std::string("zandrel-cli, Zandrel Version ") + zandrel::kVersionText);
  app.require_subcommand(1);
  app.footer(kExitCodes);

  RunArgs upload_args;
  CLI::App* upload = app.add_subcommand("upload", "Upload an image (.hdf) to the recorder");
  AddRunOptions(upload, upload_args);
  upload->add_option("IMAGE", upload_args.image, "The image file; .hdf is added when the name has none")->required();

  RunArgs cable_args;
  CLI::App* cable_test = app.add_subcommand(
      "cable-test", "Check the port and cable: join pins 2 and 3 at the far end; random bytes must come back");
  AddRunOptions(cable_test, cable_args);

  CLI::App* ports = app.add_subcommand("ports", "List the serial ports that can be opened, with driver and USB ids");

  std::string check_image;
  CLI::App* check = app.add_subcommand("check", "Check an image and show its block plan; nothing is sent");
  check->add_option("IMAGE", check_image, "The image file")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    // Help and version end well; a wrong command line must not read as an error location.
    return code == 0 ? 0 : kStoppedShort;
  }

  if (*upload) return Run(upload_args, true);
  if (*cable_test) return Run(cable_args, false);
  if (*ports) return Ports();
  if (*check) return Check(check_image);
  return kStoppedShort;
}
