#pragma once

// The rules both windows follow, apart from how they draw: the Start rule, the one-time
// power-off reminder, and what a fresh port list does to SerialPortName.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/front_end_texts.h"
#include "serial/port_list.h"

namespace zandrel {

class FrontEnd;

// What the window keeps between runs: the choices the next upload or cable test starts
// from (handed to the engine at the click) and whether the power-off reminder is still
// due. Only the window's thread touches it.
struct WindowChoices {
  std::string SerialPortName;
  std::string HdfFileName;
  std::int32_t DebugLevel = 0;
  bool ShowPowerOffReminder = true;
};

// "Start update" is enabled exactly when a file and a port are both chosen. Applied after
// a file is chosen and when the port selection changes, nowhere else.
bool StartEnabled(const WindowChoices& choices);

// The first idle moment's reminder: shown (an information box with OK) only while it is
// still due, and no longer due from before the box shows, since the box's own loop has
// idle moments of its own. True when it showed.
bool ShowPowerOffReminderIfDue(WindowChoices& choices, FrontEnd& ui);

// Label1's caption once the window is created: "Zandrel Version " and the version.
std::string VersionCaption(std::string_view label1_caption);

// Label4's caption for the program at `program`: an installed program names the README
// installed with it (beside it on Windows, in <prefix>/share/doc/zandrel on Linux); run
// from the build tree, or when the system does not tell where it is, the form's own caption.
std::string ReadmeCaption(std::string_view design_caption, const std::filesystem::path& program);

// RefreshPortList's rule for a new scan: SerialPortName becomes the first listed port
// (empty when there is none), and `advice` (about the ports left out for lack of
// permission, NoAccessAdvice) is logged unless it is empty or
// the last scan's advice said the same. Returns the names to list.
const std::vector<std::string>& TakePortScan(WindowChoices& choices, FrontEnd& ui, const PortScan& scan,
                                             const std::string& advice, std::string& last_advice);

// SerialPortComboBoxChange's rule: the port of the selected entry, empty when none is
// selected (index -1) or the index is outside the list.
std::string PortAt(const std::vector<std::string>& listed, int index);

}  // namespace zandrel
