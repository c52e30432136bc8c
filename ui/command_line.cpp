#include "ui/command_line.h"

#include "base/int_conversion.h"
#include "engine/engine.h"

namespace zandrel {

void ParseCommandLine(Engine& engine, const std::vector<std::string>& args) {
  engine.SerialPortName.clear();
  engine.HdfFileName.clear();
  engine.DebugLevel = 0;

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
      engine.Ui().ShowMessage(kUsageText);
      engine.Ui().EndProcess(0, EndReason::Usage);
    }
    ++index;
    // The level is examined as an argument in its turn, so "-d -d 2" reads 2 and a
    // negative level such as "-1" leads to the usage message.
    const std::string level = index < args.size() ? args[index] : std::string();
    engine.DebugLevel = ConvertToInt(level).value;
  }
}

}  // namespace zandrel
