// zandrel-cli: the upload engine without a window, for terminals and scripts.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/printable.h"
#include "base/utf8_path.h"
#include "cli/console.h"
#include "cli/interrupt.h"
#include "cli/output_files.h"
#include "cli/port_info.h"
#include "cli/port_listing.h"
#include "cli/run_log.h"
#include "cli/terminal_front_end.h"
#include "cli/text.h"
#include "cli/trace_report.h"
#include "engine/com_port_link.h"
#include "engine/engine.h"
#include "engine/file_checks.h"
#include "engine/latency_cost.h"
#include "engine/protocol.h"
#include "engine/trace_decode.h"
#include "engine/trace_port.h"
#include "serial/adapter_latency.h"
#include "serial/com_port.h"
#include "serial/port_list.h"

#ifndef ZANDREL_VERSION
#define ZANDREL_VERSION "unknown"
#endif

namespace {

using zandrel::ComPortLink;
using zandrel::Engine;
using zandrel::TransferSpeed;
using zandrel::cli::IsTerminal;
using zandrel::cli::kErrorPrefix;
using zandrel::cli::kStoppedShort;
using zandrel::cli::kUsageError;
using zandrel::cli::RunKind;
using zandrel::cli::RunLog;
using zandrel::cli::StandardStream;
using zandrel::cli::TerminalFrontEnd;
using zandrel::cli::TerminalOptions;

// Each entry on one line: the help wraps it to the terminal's width.
constexpr const char* kExitCodes =
    "Exit codes:\n"
    "  0        the upload or the cable test ran to its end; check: the image is valid\n"
    "  1..254   a protocol step failed at this error location\n"
    "  2        also a wrong command line: an unknown command or option, a missing or wrong value (nothing is "
    "opened or sent)\n"
    "  130      cancelled by Ctrl-C (the closing line says where); a second Ctrl-C ends at once, with the "
    "same code\n"
    "  255      a failed step at a location above 254 (the log shows it in full); the image not found, too "
    "short, its size wrong or its leading bytes wrong; the port not opened, the system console named without "
    "--console, or without --port not exactly one port that can be opened; a question answered Cancel; a "
    "request to end (SIGTERM, SIGHUP, the terminal gone)\n";

constexpr const char* kEnvironment =
    "Environment:\n"
    "  ZANDREL_EXTRA_PORTS  ports the system does not list (a pseudo-terminal, a link), separated by ':'; "
    "each is offered after the system's own when it can be opened\n";

constexpr const char* kCommands[] = {"upload", "cable-test", "ports", "check", "decode"};
// On Windows also: the command that stores an FTDI adapter's latency timer.
constexpr const char* kSetLatency = "set-latency";

// The examples, with PORT standing for a port's name as the system writes one.
constexpr const char* kExamples =
    "Examples:\n"
    "  zandrel-cli ports\n"
    "           the serial ports there are, and for those that cannot be opened, why\n"
    "  zandrel-cli ports --json\n"
    "           the same as one JSON document, for scripts\n"
    "  zandrel-cli check firmware.hdf\n"
    "           check an image and show its block plan; nothing is sent\n"
    "  zandrel-cli cable-test --port PORT\n"
    "           check the port and the cable through a loop-back plug\n"
    "  zandrel-cli upload --port PORT firmware.hdf\n"
    "           upload the image; switch the recorder on when told\n"
    "  zandrel-cli upload firmware.hdf\n"
    "           the same through the only serial port that can be opened, if there is one\n"
    "  zandrel-cli upload -q --yes --log upload.log --port PORT firmware.hdf\n"
    "           the same from a script: only errors and the summary, all in upload.log\n"
    "  zandrel-cli upload --trace upload.trace --port PORT firmware.hdf\n"
    "           the same, keeping every byte of the exchange with its time in upload.trace\n"
    "  zandrel-cli decode upload.trace\n"
    "           the trace as the protocol's steps: where the run stopped, and why\n";

struct RunArgs {
  zandrel::RunSettings run;  // port, image, diagnostic level, debug copy: what the engine takes
  std::string speed = "normal";
  bool yes = false;
  bool quiet = false;
  std::string log;
  std::string trace;
  bool set_latency = false;
  bool console = false;  // --console: the system console may be used
};

void AddRunOptions(CLI::App* command, RunArgs& args) {
  command
      ->add_option("-p,--port", args.run.port,
                   "Serial port device, e.g. " + zandrel::ExamplePortName() +
                       "; without it, the only serial port that can be opened (see the ports command)")
      ->option_text("PORT");
  command
      ->add_option("--speed", args.speed,
                   "Transfer speed: normal (the default), slow or very-slow; the slower ones pause between bytes")
      ->check(CLI::IsMember({"normal", "slow", "very-slow"}))
      ->option_text("SPEED");
  command
      ->add_option("-d,--debug", args.run.debug_level,
                   "Diagnostic level 0 to 3: 1 and up prints the log on standard output with more lines at each "
                   "level; 3 also writes a copy of what was sent to debug9200.kvl")
      ->check(CLI::Range(0, 3))
      ->option_text("LEVEL");
  command->add_flag("--console", args.console,
                    "Use the port even when it is the system console (the kernel writes its messages into the "
                    "same line)");
  command->add_flag("-q,--quiet", args.quiet,
                    "Print only questions, errors, what the user must do (switch the recorder on) and the closing "
                    "summary");
  command->add_option("--log", args.log, "Append every line of the run, with times, to FILE (at any level)")
      ->option_text("FILE");
  command
      ->add_option("--debug-copy", args.run.debug_copy,
                   "Write the copy of what was sent to FILE instead (at any level)")
      ->option_text("FILE");
  command
      ->add_option("--trace", args.trace,
                   "Write every byte sent and received, with its time, to FILE as the run goes, and its "
                   "outcome at the end (read it with the decode command)")
      ->option_text("FILE");
  command->add_flag("--yes", args.yes,
                    "Answer OK to every question, and go on without waiting for Enter after the reminder to switch "
                    "the recorder off");
}

TerminalOptions OptionsFor(const RunArgs& args, RunKind kind, zandrel::cli::ProgressStyle progress) {
  static const std::map<std::string, TransferSpeed> kSpeeds = {
      {"normal", TransferSpeed::Normal}, {"slow", TransferSpeed::Slow}, {"very-slow", TransferSpeed::VerySlow}};
  TerminalOptions options;
  options.kind = kind;
  options.port = args.run.port;
  options.speed = kSpeeds.at(args.speed);
  options.assume_yes = args.yes;
  options.can_ask = IsTerminal(StandardStream::Input);
  // Without a terminal the progress is told in plain lines.
  options.show_progress = true;
  options.progress_in_place = progress == zandrel::cli::ProgressStyle::InPlace;
  options.stdout_is_terminal = IsTerminal(StandardStream::Output);
  options.stderr_is_terminal = IsTerminal(StandardStream::Error);
  options.show_log = args.run.debug_level >= 1;
  options.quiet = args.quiet;
  return options;
}

// The image as the engine will find it (FindImage) when it is a regular file shorter than
// the bytes before an image's content: its name and size. Anything else the engine's own
// image check tells.
std::optional<std::pair<std::string, std::uintmax_t>> TooShortImage(const std::string& name) {
  namespace fs = std::filesystem;
  const std::optional<std::string> image = zandrel::FindImage(name);
  if (!image) return std::nullopt;
  std::error_code error;
  const fs::path path = zandrel::Utf8Path(*image);
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error || size >= static_cast<std::uintmax_t>(zandrel::protocol::kImagePrefix)) return std::nullopt;
  return std::make_pair(*image, size);
}

// Refuses an image shorter than its own header before the engine works out a block plan
// of negative sizes for it. True when refused.
bool RefuseTooShortImage(TerminalFrontEnd& front_end, const std::string& image) {
  const auto too_short = TooShortImage(image);
  if (!too_short) return false;
  front_end.Error(too_short->first + " is too short to be an image: " + std::to_string(too_short->second) +
                  " bytes, and an image begins with " + std::to_string(zandrel::protocol::kImagePrefix) +
                  " bytes of header.");
  front_end.RunEnded(zandrel::RunOutcome{zandrel::RunResult::ImageRejected});
  return true;
}

// The time now in UTC, as ISO 8601, for the trace's head.
std::string UtcNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char text[32];
  // std::gmtime's buffer is shared, and this runs on the main thread before any other.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  return text;
}

// The ports there are, with what the system tells of each.
std::vector<zandrel::cli::ListedPort> ScannedPorts() {
  return zandrel::cli::ListPorts(zandrel::ScanComPorts(),
                                 [](const std::string& path) { return zandrel::cli::DescribePort(path); });
}

// The image's size in bytes, as the engine will find it (FindImage); 0 when it cannot be
// read.
std::uint64_t ImageSize(const std::string& name) {
  const std::optional<std::string> image = zandrel::FindImage(name);
  if (!image) return 0;
  std::error_code error;
  const auto size = std::filesystem::file_size(zandrel::Utf8Path(*image), error);
  return error ? 0 : size;
}

// Before an upload: a port whose adapter holds every byte of the recorder's for its
// latency timer makes the upload take several times as long. Said on standard error
// (and in the log), with the cost for this image; with --set-latency the timer is set to
// 1 ms first, through an elevated zandrel-cli. A refusal or a failure leaves the run
// going as it would have, with the warning.
void CheckAdapterLatency(const RunArgs& args, RunLog* log) {
  const zandrel::TAdapterLatency latency = zandrel::ReadAdapterLatency(args.run.port);
  if (!latency.applies || latency.timer_ms <= zandrel::kLatencyTimerTolerated) return;
  const auto say = [&](const std::string& line) {
    std::fprintf(stderr, "%s\n", zandrel::Printable(line).c_str());
    if (log) log->Write(line);
  };
  const std::uint64_t size = ImageSize(args.run.image);
  const std::string warning =
      size != 0
          ? zandrel::LatencyWarning(args.run.port, latency.timer_ms, size, zandrel::kLatencyTimerWanted)
          : args.run.port + " is an FTDI adapter whose latency timer is " + std::to_string(latency.timer_ms) +
                " ms: it holds each of the recorder's bytes for up to that long, which makes the upload take several "
                "times as long.";
  if (args.set_latency) {
    const zandrel::TComErrorInfo stored = zandrel::StoreAdapterLatencyElevated(
        zandrel::LatencyHelperProgram(), args.run.port, zandrel::kLatencyTimerWanted);
    if (stored.code == 0) {
      say("The latency timer of " + args.run.port + " is set to " + std::to_string(zandrel::kLatencyTimerWanted) +
          " ms (it was " + std::to_string(latency.timer_ms) + " ms).");
      return;
    }
    say(warning);
    say("It could not be set to " + std::to_string(zandrel::kLatencyTimerWanted) + " ms: " + stored.text +
        ". The upload goes on as it is.");
    return;
  }
  say(warning);
  say("Run again with --set-latency to set it to " + std::to_string(zandrel::kLatencyTimerWanted) +
      " ms (Windows asks for an administrator's permission), or set it in Device Manager: the port's "
      "Properties, Port Settings, Advanced, Latency Timer.");
}

// set-latency: stores the latency timer of an FTDI port; what the elevated copy runs.
int SetLatency(const std::string& port, std::uint32_t ms) {
  const zandrel::TComErrorInfo stored = zandrel::StoreAdapterLatency(port, ms);
  if (stored.code != 0) {
    std::fprintf(stderr, "%s\n", zandrel::Printable(stored.text).c_str());
    return kStoppedShort;
  }
  std::printf("The latency timer of %s is %u ms from its next opening on.\n", zandrel::Printable(port).c_str(), ms);
  return 0;
}

// upload and cable-test: the engine's run, as the window's button starts it.
int Run(RunArgs args, bool upload, zandrel::cli::ProgressStyle progress) {
  // Without --port, the only port that can be opened, or nothing at all.
  std::string chosen;
  if (args.run.port.empty()) {
    const zandrel::cli::PortChoice choice = zandrel::cli::ChoosePort(ScannedPorts());
    std::fputs(((choice.port.empty() ? kErrorPrefix : "") + zandrel::Printable(choice.message)).c_str(), stderr);
    if (choice.port.empty()) return kStoppedShort;
    args.run.port = chosen = choice.port;
  }
  // The kernel writes its messages into the console's line, and a run there would take
  // the console over: never without the user's word.
  if (!args.console && zandrel::IsSystemConsole(args.run.port)) {
    std::fprintf(stderr,
                 "%s%s is the system console, never used: the kernel writes its messages into the same line, and "
                 "a run there would take the console over. Name another port (zandrel-cli ports lists them), or "
                 "add --console to use it all the same.\n",
                 kErrorPrefix, zandrel::Printable(args.run.port).c_str());
    return kStoppedShort;
  }
  zandrel::cli::Interrupts::Install();
  if (const auto refusal = zandrel::cli::RefuseOutputFiles({args.log, args.trace}, args.run, upload)) {
    std::fprintf(stderr, "%s%s\n", kErrorPrefix, zandrel::Printable(*refusal).c_str());
    return kStoppedShort;
  }
  std::unique_ptr<RunLog> log;
  if (!args.log.empty()) {
    {
      const zandrel::OutputOpeningGuard opening(args.log);
      log = std::make_unique<RunLog>(args.log);
    }
    if (!log->Ok()) {
      std::fprintf(stderr, "%scannot write the log file %s%s%s.\n", kErrorPrefix, zandrel::Printable(args.log).c_str(),
                   log->OpenError().empty() ? "" : ": ", log->OpenError().c_str());
      return kStoppedShort;
    }
    log->Write(std::string("zandrel-cli ") + ZANDREL_VERSION + (upload ? " upload " + args.run.image : " cable-test") +
               " --port " + args.run.port);
    if (!chosen.empty()) log->Write("Using " + chosen + ", the only serial port that can be opened.");
  }
  std::unique_ptr<zandrel::trace::TraceWriter> trace;
  if (!args.trace.empty()) {
    zandrel::trace::Trace head;
    head.run = upload ? "upload" : "cable-test";
    head.program = std::string("zandrel-cli ") + ZANDREL_VERSION;
    head.port = args.run.port;
    if (upload) head.image = args.run.image;
    head.speed = args.speed;
    head.started = UtcNow();
    {
      const zandrel::OutputOpeningGuard opening(args.trace);
      trace = std::make_unique<zandrel::trace::TraceWriter>(args.trace, head);
    }
    if (!trace->Ok()) {
      std::fprintf(stderr, "%scannot write the trace file %s%s%s.\n", kErrorPrefix,
                   zandrel::Printable(args.trace).c_str(), trace->OpenError().empty() ? "" : ": ",
                   trace->OpenError().c_str());
      return kStoppedShort;
    }
  }
  // Before the port is opened: the driver applies the timer at the open.
  if (upload) CheckAdapterLatency(args, log.get());
  TerminalOptions options = OptionsFor(args, upload ? RunKind::Upload : RunKind::CableTest, progress);
  options.log = log.get();
  options.trace = trace.get();
  ComPortLink serial_link;
  // With --trace every byte passes through the trace on its way.
  std::optional<zandrel::TracePort> traced;
  if (trace) traced.emplace(serial_link, *trace);
  zandrel::LinkPort& link = traced ? static_cast<zandrel::LinkPort&>(*traced) : serial_link;
  TerminalFrontEnd front_end(options, link);
  Engine engine{front_end, link};
  front_end.Attach(engine);
  engine.Configure(args.run);

  try {
    if (upload) {
      if (RefuseTooShortImage(front_end, args.run.image)) return kStoppedShort;
      // The window shows this once at start-up; here it matters only before an upload (the
      // cable test's own prompt has the cable taken off the recorder).
      const bool off = front_end.ShowPowerOffReminder();
      front_end.ProcessMessages();
      if (!off) engine.CancelRequested();
      if (engine.StopRequested()) return front_end.Finish();
      engine.StartButtonClick();
    } else {
      engine.CableTestButtonClick();
    }
  } catch (const zandrel::cli::RunEndsCommand& end) {  // a failed step, a refused image
    return front_end.Ended(end.exit_code);
  }
  return front_end.Finish();
}

// check: the image check and its block plan (the engine's log) on standard output, then
// the verdict; nothing is sent.
int Check(const std::string& image) {
  TerminalOptions options;
  options.kind = RunKind::Check;
  options.show_log = true;
  options.stderr_is_terminal = IsTerminal(StandardStream::Error);
  ComPortLink link;
  TerminalFrontEnd front_end(options, link);
  Engine engine{front_end, link};
  front_end.Attach(engine);
  zandrel::RunSettings settings;
  settings.image = image;
  engine.Configure(settings);
  if (RefuseTooShortImage(front_end, image)) return kStoppedShort;
  std::optional<zandrel::ImagePlan> plan;
  try {
    plan = engine.OpenHdfFile();
  } catch (const zandrel::EInOutError& error) {
    front_end.ShowError(error.what());
    front_end.Finish();
    return kStoppedShort;
  } catch (const zandrel::cli::RunEndsCommand& end) {  // not found, or its size is wrong
    return front_end.Ended(end.exit_code);
  }
  if (!plan) {  // its leading bytes are wrong, as the engine told
    front_end.Finish();
    return kStoppedShort;
  }
  std::printf("Image OK: %s bytes, %d blocks\n", zandrel::cli::GroupDigits(plan->size).c_str(), plan->block_count);
  return 0;
}

// decode: a trace as the protocol's steps, for a person or (--json) a script.
int Decode(const std::string& path, bool json) {
  try {
    // Read as a stream and written as it goes: a trace of any length takes the memory of
    // a block or so. A damaged line ends the report there, with the error.
    const std::unique_ptr<std::istream> in = zandrel::trace::OpenTrace(path);
    zandrel::trace::TraceReader reader(*in);
    zandrel::cli::StreamTraceReport(reader, json, [](const std::string& text) { std::fputs(text.c_str(), stdout); });
    return 0;
  } catch (const std::exception& error) {
    // A trace's error names its line; anything else is an error of the run too, never a
    // crash.
    std::fflush(stdout);
    std::fprintf(stderr, "%s%s: %s\n", kErrorPrefix, zandrel::Printable(path).c_str(),
                 zandrel::Printable(error.what()).c_str());
    return kStoppedShort;
  }
}

// ports: every serial device the scan finds, those that can be opened first, with what the
// system tells of each; as text, or as JSON for scripts.
int Ports(bool json, bool names) {
  const std::vector<zandrel::cli::ListedPort> ports = ScannedPorts();
  if (names) {
    std::fputs(zandrel::Printable(zandrel::cli::UsablePortNames(ports)).c_str(), stdout);
    return 0;
  }
  if (json) {
    std::fputs(zandrel::cli::PortListJson(ports).c_str(), stdout);
    return 0;
  }
  if (std::none_of(ports.begin(), ports.end(), [](const auto& port) { return port.usable; }))
    std::fputs("No serial port that can be opened was found.\n", stderr);
  std::fputs(zandrel::Printable(zandrel::cli::PortListText(ports)).c_str(), stdout);
  return 0;
}

// The help's width: the terminal's (at most 100 columns, which read better), else 80.
int HelpWidth() {
  const int columns = IsTerminal(StandardStream::Output) ? zandrel::cli::TerminalColumns() : 0;
  return columns >= 40 ? std::min(columns, 100) : 80;
}

// CLI11's help, wrapped to a width: an option's description goes on under itself.
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(int width) : width_(width) {
    column_width(26);
    label("SUBCOMMAND", "COMMAND");
  }
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    return zandrel::cli::WrapHelp(CLI::Formatter::make_help(app, std::move(name), mode), width_);
  }

 private:
  int width_;
};

// A wrong command line: said on standard error behind the program's name, with where to
// read more, and exit code 2, as for every usage error.
int UsageError(const std::string& what, const std::string& first_argument) {
  const bool in_command =
      std::find(std::begin(kCommands), std::end(kCommands), first_argument) != std::end(kCommands) ||
      (first_argument == kSetLatency && zandrel::AdapterLatencyIsStored());
  const std::string more = in_command ? "zandrel-cli " + first_argument + " --help" : "zandrel-cli --help";
  std::fprintf(stderr, "%s%s\n(%s tells more.)\n", kErrorPrefix, zandrel::Printable(what).c_str(), more.c_str());
  return kUsageError;
}

// The mistakes in the command's name that CLI11 would report less helpfully: none at all,
// or a word that is no command ("did you mean upload?").
std::optional<std::string> CommandLineMistake(int argc, char** argv) {
  if (argc < 2) return "a command is required: upload, cable-test, ports, check or decode";
  const std::string first = argv[1];
  if (first.starts_with("-")) return std::nullopt;
  if (std::find(std::begin(kCommands), std::end(kCommands), first) != std::end(kCommands)) return std::nullopt;
  // Where the system keeps an FTDI adapter's latency timer: the command that stores it.
  if (first == kSetLatency && zandrel::AdapterLatencyIsStored()) return std::nullopt;
  std::string text = "\"" + first + "\" is not a command";
  if (const auto near =
          zandrel::cli::Nearest(first, std::vector<std::string>(std::begin(kCommands), std::end(kCommands))))
    return text + "; did you mean " + *near + "?";
  return text + "; the commands are upload, cable-test, ports, check and decode";
}

}  // namespace

int main(int argc, char** argv) {
  // Before any output: names the program prints (images, files) are UTF-8.
  const zandrel::cli::ProgressStyle progress = zandrel::cli::PrepareConsole();
  if (const auto wrong = CommandLineMistake(argc, argv)) return UsageError(*wrong, "");

  CLI::App app{
      "Uploads new software to a Humax PVR-9200, PVR-9150 or PVR-9300 through an RS-232 cable, "
      "without a window.",
      "zandrel-cli"};
  // Set before the commands, which take it over: the help fits the terminal.
  app.formatter(std::make_shared<HelpFormatter>(HelpWidth()));
  app.set_version_flag("-V,--version", std::string("zandrel-cli ") + ZANDREL_VERSION);
  app.require_subcommand(1);

  RunArgs upload_args;
  CLI::App* upload = app.add_subcommand("upload", "Upload an image (.hdf) to the recorder");
  AddRunOptions(upload, upload_args);
  // Where the system keeps the FTDI latency timer for the driver (Windows): a way to set it.
  if (zandrel::AdapterLatencyIsStored()) {
    upload->add_flag("--set-latency", upload_args.set_latency,
                     "When the port is an FTDI adapter whose latency timer is above " +
                         std::to_string(zandrel::kLatencyTimerTolerated) + " ms, set it to " +
                         std::to_string(zandrel::kLatencyTimerWanted) +
                         " ms first (Windows asks for an administrator's permission)");
  }
  upload->add_option("IMAGE", upload_args.run.image, "The image file; .hdf is added when the name has none")
      ->required()
      ->option_text(" ");

  RunArgs cable_args;
  CLI::App* cable_test = app.add_subcommand(
      "cable-test", "Check the port and cable: join pins 2 and 3 at the far end; random bytes must come back");
  AddRunOptions(cable_test, cable_args);

  bool ports_json = false;
  bool ports_names = false;
  CLI::App* ports = app.add_subcommand(
      "ports",
      "List the serial ports: those that can be opened, with driver, USB ids and stable names (on Linux the "
      "links in /dev/serial/by-id), then those that cannot, with the reason");
  ports->add_flag("--json", ports_json,
                  "Print one JSON array instead: per port path, by_id, usable, reason (null, \"console\", "
                  "\"permission\", \"held\", \"missing\", \"not-serial\", \"bluetooth\" or \"unavailable\"), "
                  "detail, hint, group, driver, the USB fields and latency_timer_ms (an FTDI adapter's latency "
                  "timer on Windows, else null) (zandrel-cli(1) tells each)");
  ports->add_flag("--names", ports_names,
                  "Print only the names of the ports that can be opened, one a line, their stable names too (for "
                  "scripts and the shell's completion)");

  std::string check_image;
  CLI::App* check = app.add_subcommand("check", "Check an image and show its block plan; nothing is sent");
  check->add_option("IMAGE", check_image, "The image file")->required()->option_text(" ");

  std::string decode_trace;
  bool decode_json = false;
  CLI::App* decode = app.add_subcommand(
      "decode",
      "Show a trace (--trace) as the protocol's steps: each block's request and chunks with the time "
      "the host and the recorder took, and where and why the run stopped");
  decode->add_option("TRACE", decode_trace, "The trace file")->required()->option_text(" ");
  decode->add_flag("--json", decode_json, "Print one JSON object instead, every chunk included");

  std::string latency_port;
  std::uint32_t latency_ms = zandrel::kLatencyTimerWanted;
  CLI::App* set_latency = nullptr;
  if (zandrel::AdapterLatencyIsStored()) {
    set_latency = app.add_subcommand(
        kSetLatency,
        "Store the latency timer of an FTDI adapter's port, which its driver applies at each open (needs an "
        "administrator; upload --set-latency runs it so)");
    set_latency->add_option("--port", latency_port, "The FTDI adapter's port, e.g. COM3")->required();
    set_latency->add_option("--ms", latency_ms, "The latency timer in milliseconds")
        ->check(CLI::Range(zandrel::kLatencyTimerMin, zandrel::kLatencyTimerMax))
        ->capture_default_str();
  }

  for (CLI::App* command : {upload, cable_test, ports, check, decode}) command->group("Commands");
  if (set_latency) set_latency->group("Commands");
  // Set after the commands, which would otherwise each repeat it in their own help.
  std::string examples = kExamples;
  for (std::size_t at; (at = examples.find("PORT")) != std::string::npos;)
    examples.replace(at, 4, zandrel::ExamplePortName());
  app.footer(examples + "\n" + kEnvironment + "\n" + kExitCodes);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version end well.
    if (error.get_exit_code() == 0) return app.exit(error);
    return UsageError(error.what(), argc > 1 ? argv[1] : "");
  }

  if (*upload) return Run(upload_args, true, progress);
  if (*cable_test) return Run(cable_args, false, progress);
  if (*ports) return Ports(ports_json, ports_names);
  if (*check) return Check(check_image);
  if (*decode) return Decode(decode_trace, decode_json);
  if (set_latency && *set_latency) return SetLatency(latency_port, latency_ms);
  return kStoppedShort;
}
