#pragma once

// zandrel-sim, the simulated recorder (or loop-back plug), in a process of its own: on a
// pseudo-terminal it links as FOLDER/port, its report written to FOLDER/report.json and
// read back with a JSON parser of its own (nlohmann/json), not the simulator's writer.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"

namespace zandrel::testing {

struct SimReport {
  Finished run;         // the simulator's exit code and output
  std::string text;     // the report as written; empty when there is none
  nlohmann::json json;  // the report parsed; null when there is none or it does not parse

  // The run's outcome ("ok", "stopped", ...); empty without a report.
  std::string Outcome() const;
  // The first and the last session; an empty object when there is none.
  nlohmann::json FirstSession() const;
  nlohmann::json LastSession() const;
  // The number at a JSON pointer ("/sessions/0/reaction_us/p50"); -1 when there is none.
  double Number(const std::string& pointer) const;
};

class SimProcess {
 public:
  // Starts the built zandrel-sim with `options` and the link and report in `folder`, then
  // waits up to `wait` for the link to appear (see Ready). A link or report left from an
  // earlier run there goes first.
  SimProcess(const std::filesystem::path& folder, std::vector<std::string> options,
             std::chrono::seconds wait = std::chrono::seconds(30));
  ~SimProcess();  // kills a simulator that still runs
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The path of the link to the simulator's pseudo-terminal: the port to open.
  const std::string& Port() const { return port_; }
  bool Ready() const;
  pid_t Pid() const;
  // Asks the simulator to end (SIGTERM), as one still waiting for a host that will not come.
  void Stop();
  // Waits for the simulator's end, killing it after `limit`, and reads its report. Later
  // calls give the same report.
  const SimReport& Finish(std::chrono::seconds limit = std::chrono::seconds(120));
  // The report Finish read.
  const SimReport& Report() const { return report_; }

  // The built zandrel-sim.
  static const char* Program();

 private:
  std::string port_;
  std::string report_path_;
  std::unique_ptr<Child> child_;
  bool finished_ = false;
  SimReport report_;
};

}  // namespace zandrel::testing
