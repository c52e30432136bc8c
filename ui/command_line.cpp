#include "ui/command_line.h"

#include "base/int_conversion.h"
#include "engine/engine.h"

namespace zandrel {

CommandLineRequest ReadCommandLine(const std::vector<std::string>& args) {
  CommandLineRequest request;
  std::size_t index = 0;
  while (index < args.size()) {
    const std::string& arg = args[index];
    // This argument and all that follow are ignored.
    if (arg.size() < 2 || arg[0] != '-') break;
    // Only the second character is looked at: "-d3" and "-debug" both mean "-d".
    if (arg[1] != 'd') {
      request.usage = true;
      break;
    }
    ++index;
    // The level is examined as an argument in its turn, so "-d -d 2" reads 2 and a
    // negative level such as "-1" leads to the usage message.
    const std::string level = index < args.size() ? args[index] : std::string();
    request.debug_level = ConvertToInt(level).value;
  }
  return request;
}

void ParseCommandLine(Engine& engine, const std::vector<std::string>& args) {
  engine.SerialPortName.clear();
  engine.HdfFileName.clear();
  const CommandLineRequest request = ReadCommandLine(args);
  engine.DebugLevel = request.debug_level;
  if (request.usage) {
    engine.Ui().ShowMessage(kUsageText);
    engine.Ui().EndProcess(0, EndReason::Usage);
  }
}

}  // namespace zandrel
