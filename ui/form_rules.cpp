#include "ui/form_rules.h"

#include "base/documents.h"
#include "engine/front_end.h"
#include "ui/command_line.h"

namespace zandrel {

bool StartEnabled(const WindowChoices& choices) {
  return !choices.HdfFileName.empty() && !choices.SerialPortName.empty();
}

bool ShowPowerOffReminderIfDue(WindowChoices& choices, FrontEnd& ui) {
  if (!choices.ShowPowerOffReminder) return false;
  choices.ShowPowerOffReminder = false;
  ui.ShowInformation(std::string(kPowerOffReminder), false);
  return true;
}

std::string VersionCaption(std::string_view label1_caption) { return std::string(label1_caption) + kVersionText; }

std::string ReadmeCaption(std::string_view design_caption, const std::filesystem::path& program) {
  // A Windows installation has a page of its own beside the program (how to install,
  // find the COM number, set an FTDI adapter's latency, use zandrel-cli); the README is
  // the rest's.
  std::filesystem::path readme = program.empty() ? std::filesystem::path() : program.parent_path() / "windows.html";
  std::error_code error;
  if (readme.empty() || !std::filesystem::is_regular_file(readme, error))
    readme = InstalledDocument(program, "README.md");
  if (readme.empty()) return std::string(design_caption);
  return "See <" + readme.string() + "> for more information.";
}

const std::vector<std::string>& TakePortScan(WindowChoices& choices, FrontEnd& ui, const PortScan& scan,
                                             const std::string& advice, std::string& last_advice) {
  choices.SerialPortName = scan.ports.empty() ? std::string() : scan.ports.front();
  if (!advice.empty() && advice != last_advice) ui.AddLogLine(advice);
  last_advice = advice;
  return scan.ports;
}

std::string PortAt(const std::vector<std::string>& listed, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= listed.size()) return {};
  return listed[static_cast<std::size_t>(index)];
}

}  // namespace zandrel
