#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zandrel {

class Engine;

inline constexpr const char* kUsageText = "useage: [-d [0..3]]\n\rVersion 1.0.1  Windows 18-06-10";
inline constexpr const char* kVersionText = "1.0.1  Windows 18-06-10";

// What the window's command line asks for, read without acting on it: the level "-d"
// sets, and whether an option other than "-d" calls for the usage message.
struct CommandLineRequest {
  std::int32_t debug_level = 0;
  bool usage = false;
};
CommandLineRequest ReadCommandLine(const std::vector<std::string>& args);

// Reads the window's command line (args without the program's own name): clears
// SerialPortName and HdfFileName, sets DebugLevel from "-d LEVEL". Any other option
// shows the usage message and ends the process with code 0.
void ParseCommandLine(Engine& engine, const std::vector<std::string>& args);

}  // namespace zandrel
