#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/file_checks.h"

namespace zandrel {
namespace {

// Windows takes these names for its devices wherever they stand: in any folder, with any
// extension, in any case, with blanks or dots after them. Writing a log "to" COM9 would
// send it down the recorder's line.
TEST(WindowsDeviceName, KnowsTheDevicesByWindowsRules) {
  const struct {
    const char* name;
    std::optional<std::string> device;
  } cases[] = {
      {"COM9", "COM9"},
      {"com9", "COM9"},
      {"Com1.txt", "COM1"},
      {"C:\\logs\\com9 .log", "COM9"},
      {"logs/lpt1.trace", "LPT1"},
      {"C:com3", "COM3"},
      {"COM0", "COM0"},
      {"CON", "CON"},
      {"con.log", "CON"},
      {"aux", "AUX"},
      {"PRN.", "PRN"},
      {"nul", "NUL"},
      {"D:\\x\\NUL.txt", "NUL"},
      {"conout$", "CONOUT$"},
      {"CONIN$", "CONIN$"},
      {"\\\\.\\COM12", "COM12"},
      {"\\\\.\\com9", "COM9"},
      {"\\\\.\\PhysicalDrive0", "PHYSICALDRIVE0"},
      {"//./COM12", "COM12"},
      {"\\\\?\\COM7", "COM7"},
      {"\\\\?\\C:\\logs\\run.log", std::nullopt},
      {"\\\\?\\UNC\\server\\share\\run.log", std::nullopt},
      {"\\\\?\\C:\\logs\\COM1.log", "COM1"},
      {"COM10", std::nullopt},
      {"COM", std::nullopt},
      {"LPTX", std::nullopt},
      {"console.log", std::nullopt},
      {"com9x.log", std::nullopt},
      {"my.com9", std::nullopt},
      {"C:\\COM9\\run.log", std::nullopt},
      {"run.log", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WindowsDeviceName(c.name), c.device);
  }
}

}  // namespace
}  // namespace zandrel
