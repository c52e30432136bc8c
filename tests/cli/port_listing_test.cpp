// The `ports` list and the port chosen without --port, from scan results: what a user
// reads, what a script parses, and the stable names found by following links.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/port_info.h"
#include "cli/port_listing.h"
#include "tests/support/temp_folder.h"

namespace zandrel::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What the system tells of each port in a case; a port not named has no driver.
using Descriptions = std::map<std::string, PortInfo>;

PortDescriber From(const Descriptions& known) {
  return [known](const std::string& path) {
    const auto it = known.find(path);
    if (it != known.end()) return it->second;
    PortInfo info;
    info.path = path;
    return info;
  };
}

PortInfo Adapter() {
  PortInfo info;
  info.path = "/dev/ttyUSB0";
  info.driver = "ftdi_sio";
  info.usb_vendor = "0403";
  info.usb_product = "6001";
  info.serial = "A50285BI";
  info.manufacturer = "FTDI";
  info.product = "FT232R USB UART";
  info.by_id = {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"};
  return info;
}

PortInfo BuiltIn(const std::string& path) {
  PortInfo info;
  info.path = path;
  info.driver = "serial8250";
  return info;
}

struct ListCase {
  const char* name;
  PortScan scan;
  Descriptions known;
  std::string text;                            // the list as printed
  std::vector<std::vector<std::string>> rows;  // per JSON object: path, usable, reason, group
};

const std::string kRootRule = "KERNEL==\"null\", GROUP=\"dialout\"";

TEST(CliPortList, ScanResultsAsTheUserAndAScriptSeeThem) {
  const ListCase cases[] = {
      {"no port at all", {}, {}, "", {}},
      {"a USB adapter with its stable name",
       {{"/dev/ttyUSB0"}, {}},
       {{"/dev/ttyUSB0", Adapter()}},
       "/dev/ttyUSB0  driver ftdi_sio  usb 0403:6001  serial A50285BI  (FTDI FT232R USB UART)\n"
       "  by-id /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n",
       {{"/dev/ttyUSB0", "true", "null", "null"}}},
      {"only the console",
       {{}, {{"/dev/ttyS0", PortSkip::Console, 0, {}, {}}}},
       {{"/dev/ttyS0", BuiltIn("/dev/ttyS0")}},
       "Cannot be opened:\n"
       "/dev/ttyS0  driver serial8250\n"
       "  console: the system console, never used\n",
       {{"/dev/ttyS0", "false", "console", "null"}}},
      {"usable ports first, then the console and a port of the group dialout",
       {{"/dev/ttyS1", "/dev/ttyUSB0"},
        {{"/dev/ttyS0", PortSkip::Console, 0, {}, {}},
         {"/dev/ttyACM0", PortSkip::NotAllowed, EACCES, "Permission denied", "dialout"}}},
       {{"/dev/ttyUSB0", Adapter()}, {"/dev/ttyS1", BuiltIn("/dev/ttyS1")}, {"/dev/ttyS0", BuiltIn("/dev/ttyS0")}},
       "/dev/ttyS1  driver serial8250\n"
       "/dev/ttyUSB0  driver ftdi_sio  usb 0403:6001  serial A50285BI  (FTDI FT232R USB UART)\n"
       "  by-id /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"
       "\n"
       "Cannot be opened:\n"
       "/dev/ttyS0  driver serial8250\n"
       "  console: the system console, never used\n"
       "/dev/ttyACM0  driver -\n"
       "  permission: Permission denied; the device belongs to the group dialout\n"
       "  Hint: your user may not open /dev/ttyACM0, which belongs to the group dialout; join it with "
       "\"sudo usermod -aG dialout $USER\", then log out and in again.\n",
       {{"/dev/ttyS1", "true", "null", "null"},
        {"/dev/ttyUSB0", "true", "null", "null"},
        {"/dev/ttyS0", "false", "console", "null"},
        {"/dev/ttyACM0", "false", "permission", "dialout"}}},
      {"held by a named process, held by someone unknown",
       {{},
        {{"/dev/ttyUSB3",
          PortSkip::Unavailable,
          EBUSY,
          "Device or resource busy; held open by process 3140 (minicom)",
          {}},
         {"/dev/ttyUSB4", PortSkip::Unavailable, EBUSY, "Device or resource busy", {}}}},
       {},
       "Cannot be opened:\n"
       "/dev/ttyUSB3  driver -\n"
       "  held: Device or resource busy; held open by process 3140 (minicom)\n"
       "  Hint: close /dev/ttyUSB3 in the program named above, or end it, then try again.\n"
       "/dev/ttyUSB4  driver -\n"
       "  held: Device or resource busy\n"
       "  Hint: another program holds /dev/ttyUSB4 open; /proc does not tell which (it may belong to another "
       "user).\n",
       {{"/dev/ttyUSB3", "false", "held", "null"}, {"/dev/ttyUSB4", "false", "held", "null"}}},
      {"missing, and not a serial port",
       {{},
        {{"/dev/serial/by-id/usb-gone-port0", PortSkip::Unavailable, ENOENT, "No such file or directory", {}},
         {"/tmp/firmware.hdf", PortSkip::Unavailable, ENOTTY, "Inappropriate ioctl for device", {}}}},
       {},
       "Cannot be opened:\n"
       "/dev/serial/by-id/usb-gone-port0  driver -\n"
       "  missing: No such file or directory\n"
       "  Hint: there is no port /dev/serial/by-id/usb-gone-port0. A USB adapter's name comes and goes with the "
       "adapter (its name under /dev/serial/by-id stays the same); \"zandrel-cli ports\" lists the serial ports "
       "there are.\n"
       "/tmp/firmware.hdf  driver -\n"
       "  not-serial: Inappropriate ioctl for device\n"
       "  Hint: /tmp/firmware.hdf is not a serial port.\n",
       {{"/dev/serial/by-id/usb-gone-port0", "false", "missing", "null"},
        {"/tmp/firmware.hdf", "false", "not-serial", "null"}}},
      {"a Bluetooth link, which the scan does not open",
       {{"COM3"}, {{"COM7", PortSkip::Bluetooth, 0, {}, {}}}},
       {},
       "COM3  driver -\n"
       "\n"
       "Cannot be opened:\n"
       "COM7  driver -\n"
       "  bluetooth: a Bluetooth link, not opened to look: an open makes Windows connect to the paired device, "
       "which can take half a minute\n"
       "  Hint: name it with --port to use it.\n",
       {{"COM3", "true", "null", "null"}, {"COM7", "false", "bluetooth", "null"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ListedPort> ports = ListPorts(c.scan, From(c.known));
    EXPECT_EQ(PortListText(ports), c.text);

    const json document = json::parse(PortListJson(ports));
    ASSERT_TRUE(document.is_array());
    ASSERT_EQ(document.size(), c.rows.size()) << document.dump(2);
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const json& port = document[i];
      const auto& row = c.rows[i];
      EXPECT_EQ(port.at("path"), row[0]);
      EXPECT_EQ(port.at("usable").dump(), row[1]);
      EXPECT_EQ(port.at("reason"), row[2] == "null" ? json(nullptr) : json(row[2]));
      const PortInfo info = From(c.known)(row[0]);
      EXPECT_EQ(port.at("by_id"), json(info.by_id));
      EXPECT_EQ(port.at("driver"), info.driver.empty() ? json(nullptr) : json(info.driver));
      EXPECT_EQ(port.at("usb_vendor"), info.usb_vendor.empty() ? json(nullptr) : json(info.usb_vendor));
      EXPECT_EQ(port.at("usb_product"), info.usb_product.empty() ? json(nullptr) : json(info.usb_product));
      EXPECT_EQ(port.at("usb_serial"), info.serial.empty() ? json(nullptr) : json(info.serial));
      EXPECT_EQ(port.at("manufacturer"), info.manufacturer.empty() ? json(nullptr) : json(info.manufacturer));
      EXPECT_EQ(port.at("product"), info.product.empty() ? json(nullptr) : json(info.product));
      // The words are those of the text list, the detail and hint null for a usable port.
      if (port.at("usable") == true) {
        EXPECT_TRUE(port.at("detail").is_null());
        EXPECT_TRUE(port.at("hint").is_null());
      } else {
        const std::string detail = port.at("detail");
        EXPECT_NE(c.text.find("  " + row[2] + ": " + detail + "\n"), std::string::npos) << detail;
        // The text list labels the hint; a script gets the words alone.
        if (!port.at("hint").is_null()) {
          const std::string hint = port.at("hint");
          EXPECT_FALSE(hint.starts_with("Hint")) << hint;
          EXPECT_NE(c.text.find("  Hint: " + hint + "\n"), std::string::npos) << hint;
        }
      }
      EXPECT_EQ(port.at("group"), row[3] == "null" ? json(nullptr) : json(row[3]));
    }
  }
}

// A device that belongs to root: a udev rule, never "join root".
TEST(CliPortList, RootOwnedDeviceGetsAUdevRule) {
  const PortScan scan{{}, {{"/dev/null", PortSkip::NotAllowed, EACCES, "Permission denied", "root"}}};
  const std::vector<ListedPort> ports = ListPorts(scan, From({}));
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].reason, "permission");
  EXPECT_EQ(ports[0].detail, "Permission denied; the device belongs to the group root");
  EXPECT_NE(ports[0].hint.find("udev rule"), std::string::npos) << ports[0].hint;
  EXPECT_NE(ports[0].hint.find(kRootRule), std::string::npos) << ports[0].hint;
  EXPECT_EQ(ports[0].hint.find("-aG root"), std::string::npos) << ports[0].hint;
  EXPECT_EQ(json::parse(PortListJson(ports))[0].at("group"), "root");
}

struct EscapeCase {
  const char* name;
  std::string raw;
  std::string written;  // JsonString's output
  std::string parsed;   // what a JSON parser reads back
};

TEST(CliPortList, JsonStringsEscapeWhatTheyMust) {
  const EscapeCase cases[] = {
      {"plain", "/dev/ttyUSB0", "\"/dev/ttyUSB0\"", "/dev/ttyUSB0"},
      {"empty", "", "\"\"", ""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"line breaks and tab", "a\nb\r\tc", "\"a\\nb\\r\\tc\"", "a\nb\r\tc"},
      {"other control characters", std::string("x\x01y\x1f\x7f", 5), "\"x\\u0001y\\u001f\\u007f\"",
       std::string("x\x01y\x1f\x7f", 5)},
      {"backspace and form feed", "\b\f", "\"\\b\\f\"", "\b\f"},
      {"C1 controls, which a terminal may act on",
       "a\xc2\x9b"
       "2J\xc2\x80",
       "\"a\\u009b2J\\u0080\"",
       "a\xc2\x9b"
       "2J\xc2\x80"},
      {"UTF-8 kept as it is", "Ger\xc3\xa4t \xe2\x82\xac \xf0\x9f\x94\x8c",
       "\"Ger\xc3\xa4t \xe2\x82\xac \xf0\x9f\x94\x8c\"", "Ger\xc3\xa4t \xe2\x82\xac \xf0\x9f\x94\x8c"},
      {"a byte that is no UTF-8",
       "a\xff"
       "b",
       "\"a\\ufffdb\"",
       "a\xef\xbf\xbd"
       "b"},
      {"a sequence cut short", "a\xc3", "\"a\\ufffd\"", "a\xef\xbf\xbd"},
      {"an overlong form", "\xc0\x80", "\"\\ufffd\\ufffd\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"a surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonString(c.raw), c.written);
    EXPECT_EQ(json::parse(JsonString(c.raw)).get<std::string>(), c.parsed);
  }
  // Every field goes through it: a path with a quote and a line break in it.
  const PortScan scan{{"/tmp/a \"port\"\n"}, {}};
  EXPECT_EQ(json::parse(PortListJson(ListPorts(scan, From({}))))[0].at("path"), "/tmp/a \"port\"\n");
}

struct ChoiceCase {
  const char* name;
  PortScan scan;
  std::string port;
  std::string message;
};

TEST(CliPortList, PortChosenWithoutPortOption) {
  const ChoiceCase cases[] = {
      {"the only one that can be opened, beside a console",
       {{"/dev/ttyUSB0"}, {{"/dev/ttyS0", PortSkip::Console, 0, {}, {}}}},
       "/dev/ttyUSB0",
       "Using /dev/ttyUSB0, the only serial port that can be opened.\n"},
      {"two that can be opened",
       {{"/dev/ttyS1", "/dev/ttyUSB0"}, {{"/dev/ttyS0", PortSkip::Console, 0, {}, {}}}},
       "",
       "No --port given, and 2 serial ports can be opened; name the one to use with --port:\n"
       "  /dev/ttyS1  driver -\n"
       "  /dev/ttyUSB0  driver -\n"},
      {"none that can be opened",
       {{},
        {{"/dev/ttyS0", PortSkip::Console, 0, {}, {}},
         {"/dev/ttyUSB3",
          PortSkip::Unavailable,
          EBUSY,
          "Device or resource busy; held open by process 3140 (minicom)",
          {}}}},
       "",
       "No --port given, and no serial port can be opened. Found, but not usable:\n"
       "  /dev/ttyS0  driver -\n"
       "    console: the system console, never used\n"
       "  /dev/ttyUSB3  driver -\n"
       "    held: Device or resource busy; held open by process 3140 (minicom)\n"
       "    Hint: close /dev/ttyUSB3 in the program named above, or end it, then try again.\n"},
      {"no serial device at all",
       {},
       "",
       "No --port given, and no serial port was found; name the port with --port.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PortChoice choice = ChoosePort(ListPorts(c.scan, From({})));
    EXPECT_EQ(choice.port, c.port);
    EXPECT_EQ(choice.message, c.message);
  }
}

// The stable names: links in a folder, followed to their end, that reach the device.
TEST(CliPortList, StableNamesAreTheLinksThatLeadToTheDevice) {
  const testing::TempFolder folder("zandrel-by-id-");
  const fs::path& root = folder.Path();
  fs::create_directories(root / "dev");
  fs::create_directories(root / "by-id");
  std::ofstream(root / "dev/ttyUSB0").put('x');
  std::ofstream(root / "dev/ttyUSB1").put('x');
  fs::create_symlink("../dev/ttyUSB0", root / "by-id/usb-FTDI-port10");
  fs::create_symlink("../dev/ttyUSB0", root / "by-id/usb-FTDI-port2");
  fs::create_symlink("usb-FTDI-port2", root / "by-id/usb-chain");  // a link to a link
  fs::create_symlink("../dev/ttyUSB1", root / "by-id/usb-Prolific-port0");
  fs::create_symlink("../dev/ttyUSB9", root / "by-id/usb-gone-port0");  // leads nowhere
  const std::string by_id = (root / "by-id").string();

  EXPECT_EQ(LinksToDevice((root / "dev/ttyUSB0").string(), by_id),
            (std::vector<std::string>{by_id + "/usb-FTDI-port2", by_id + "/usb-FTDI-port10", by_id + "/usb-chain"}));
  EXPECT_EQ(LinksToDevice((root / "dev/ttyUSB1").string(), by_id),
            (std::vector<std::string>{by_id + "/usb-Prolific-port0"}));
  // Named by one of its stable names: the others, not that one again.
  EXPECT_EQ(LinksToDevice(by_id + "/usb-chain", by_id),
            (std::vector<std::string>{by_id + "/usb-FTDI-port2", by_id + "/usb-FTDI-port10"}));
  EXPECT_TRUE(LinksToDevice((root / "dev/ttyUSB9").string(), by_id).empty());
  EXPECT_TRUE(LinksToDevice((root / "dev/ttyUSB0").string(), (root / "no-such-folder").string()).empty());
}

}  // namespace
}  // namespace zandrel::cli
