// What the Windows serial layer does without a device: the system's error texts, the
// order of COM names in the port list, and the open of a port that does not exist.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "serial/com_port.h"
#include "serial/port_list.h"
#include "serial/system_error_text.h"

namespace zandrel {
namespace {

// The system's own text, as FormatMessage gives it, for comparison.
std::string RawMessage(DWORD code) {
  char buffer[512] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                                 sizeof buffer, nullptr);
  return std::string(buffer, n);
}

TEST(Win32SystemErrorText, IsTheSystemsTextWithoutTheTrailingFullStopAndLineEnd) {
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_INVALID_PARAMETER,
                     ERROR_OPERATION_ABORTED, ERROR_IO_INCOMPLETE}) {
    SCOPED_TRACE(code);
    const std::string raw = RawMessage(code);
    ASSERT_FALSE(raw.empty()) << "the system has no text for it";
    const std::string text = SystemErrorText(static_cast<int>(code));
    ASSERT_FALSE(text.empty());
    // What remains is the front of the system's text, and only blanks, line ends and
    // full stops were taken off it.
    EXPECT_EQ(raw.compare(0, text.size(), text), 0) << raw;
    EXPECT_EQ(raw.substr(text.size()).find_first_not_of(" .\r\n\t"), std::string::npos) << raw;
    const unsigned char last = static_cast<unsigned char>(text.back());
    EXPECT_TRUE(last > ' ' && last != '.') << text;
  }
}

TEST(Win32SystemErrorText, ACodeWithoutTextIsNamedByNumber) {
  // Customer-defined codes (bit 29) are never the system's.
  EXPECT_EQ(SystemErrorText(0x20001234), "Unknown error 536875572");
}

TEST(Win32PortList, NamesSortByPortNumber) {
  std::vector<std::string> names = {"\\\\.\\COM12", "COM3", "\\\\.\\COM100", "\\\\.\\COM10", "COM1", "COM9"};
  std::sort(names.begin(), names.end(), NaturalLess);
  EXPECT_EQ(names, (std::vector<std::string>{"COM1", "COM3", "COM9", "\\\\.\\COM10", "\\\\.\\COM12", "\\\\.\\COM100"}));
}

TEST(Win32PortList, PortsThatDoNotExistAreLeftOutAndEntriesStay) {
  std::vector<std::string> list = {"earlier"};
  ListComPorts(list, {"\\\\.\\COM251", "\\\\.\\COM252", "COM0"});
  EXPECT_EQ(list, std::vector<std::string>{"earlier"});
}

TEST(Win32ComPort, OpenOfAMissingPortFailsWithTheSystemsText) {
  TComPort port;
  port.Port = "\\\\.\\COM253";
  bool opened = false;
  port.OnPortOpen = [&](TComPort*) { opened = true; };
  try {
    port.Open();
    ADD_FAILURE() << "opened";
  } catch (const EComError& e) {
    EXPECT_EQ(e.Info().code, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(e.Info().text, SystemErrorText(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(std::string(e.what()), "TCOMPORT : cannot open \\\\.\\COM253\r" + SystemErrorText(ERROR_FILE_NOT_FOUND));
  }
  EXPECT_FALSE(port.PortOpen());
  EXPECT_FALSE(opened);
  EXPECT_EQ(port.Worker(), nullptr);
}

}  // namespace
}  // namespace zandrel
