/*
 * Runs the simulator as a child process and turns the report it leaves on disk into values a test
 * can query. The constructor clears both paths, starts the child and polls until its link appears.
 * Finish waits for the child once, loads and parses the report and keeps it, so the lookups on
 * SimReport have data only after that call.
 */
#include <signal.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "tests/support/sim_process.h"

namespace zandrel::testing {

namespace fs = std::filesystem;

std::string SimReport::Outcome() const {
  return json.is_object() && json.contains("outcome") && json["outcome"].is_string()
             ? json["outcome"].get<std::string>()
             : "";
}

namespace {

nlohmann::json Session(const nlohmann::json& report, bool last) {
  if (!report.is_object() || !report.contains("sessions")) return nlohmann::json::object();
  const nlohmann::json& sessions = report["sessions"];
  if (!sessions.is_array() || sessions.empty()) return nlohmann::json::object();
  return last ? sessions.back() : sessions.front();
}

}  // namespace

nlohmann::json SimReport::FirstSession() const { return Session(json, false); }
nlohmann::json SimReport::LastSession() const { return Session(json, true); }

double SimReport::Number(const std::string& pointer) const {
  const nlohmann::json::json_pointer at(pointer);
  if (!json.contains(at)) return -1;
  const nlohmann::json& value = json.at(at);
  return value.is_number() ? value.get<double>() : -1;
}

const char* SimProcess::Program() { return ZANDREL_SIM_PATH; }

SimProcess::SimProcess(const fs::path& folder, std::vector<std::string> options, std::chrono::seconds wait)
    : port_((folder / "port").string()), report_path_((folder / "report.json").string()) {
  // Ready only tests that the path exists, so a link left over could end the wait below before the
  // new simulator is up.
  std::error_code ignored;
  fs::remove(port_, ignored);
  fs::remove(report_path_, ignored);
  options.insert(options.begin(), Program());
  options.insert(options.end(), {"--link", port_, "--report", report_path_});
  child_ = std::make_unique<Child>(options);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Running out of time raises no error here; the caller has to ask Ready.
  while (!Ready() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

SimProcess::~SimProcess() = default;

bool SimProcess::Ready() const {
  std::error_code ignored;
  // exists follows a symbolic link, so one whose target is gone counts as not ready.
  return fs::exists(port_, ignored);
}

pid_t SimProcess::Pid() const { return child_->Pid(); }

void SimProcess::Stop() {
  // Once Finish has waited for the child, its pid may belong to another process, which must not
  // get the signal.
  if (!finished_) kill(child_->Pid(), SIGTERM);
}

const SimReport& SimProcess::Finish(std::chrono::seconds limit) {
  if (finished_) return report_;
  finished_ = true;
  report_.run = child_->Finish(limit);
  std::ifstream in(report_path_);
  std::stringstream text;
  text << in.rdbuf();
  report_.text = text.str();
  // With exceptions off, empty or broken text gives a discarded value; null replaces it so the
  // lookups see a plain non-object.
  report_.json = nlohmann::json::parse(report_.text, nullptr, false);
  if (report_.json.is_discarded()) report_.json = nullptr;
  return report_;
}

}  // namespace zandrel::testing
