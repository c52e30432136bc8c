#include "ui/command_line.h"

#include "base/int_conversion.h"
#include "engine/front_end.h"
#include "ui/form_rules.h"

namespace zandrel {

void ParseCommandLine(WindowChoices& choices, FrontEnd& ui, const std::vector<std::string>& args) {
  choices.SerialPortName.clear();
  choices.HdfFileName.clear();
  choices.DebugLevel = 0;

  std::size_t index = 0;
  bool stop = false;
  while (index < args.size() && !stop) {
    const std::string& arg = args[index];
    if (arg.size() < 2 || arg[0] != '-') {
      stop = true;  // this argument and all that follow are ignored
      continue;
    }
    // Only the second character is looked at: "-d3" and "-debug" both mean "-d".
    if (arg[1] != 'd') {
      ui.ShowMessage(kUsageText);
      ui.EndProcess(0, EndReason::Usage);
    }
    ++index;
    // The level is examined as an argument in its turn, so "-d -d 2" reads 2 and a
    // negative level such as "-1" leads to the usage message.
    const std::string level = index < args.size() ? args[index] : std::string();
    choices.DebugLevel = ConvertToInt(level).value;
  }
}

}  // namespace zandrel
