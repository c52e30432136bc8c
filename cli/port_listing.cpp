#include "cli/port_listing.h"

#include <algorithm>
#include <cstdio>

#include "engine/port_access_advice.h"
#include "serial/port_holders.h"

namespace zandrel::cli {
namespace {

// The reason word and the words for a port the scan left out.
void Explain(const SkippedPort& skipped, ListedPort& port) {
  std::string text = skipped.error_text.empty() ? "error " + std::to_string(skipped.error_code) : skipped.error_text;
  switch (skipped.why) {
    case PortSkip::Console:
      port.reason = "console";
      port.detail = "the system console, never used";
      return;
    case PortSkip::NotAllowed:
      port.reason = "permission";
      port.group = skipped.group;
      port.detail = text + (skipped.group.empty() ? "" : "; the device belongs to the group " + skipped.group);
      port.hint = PortAccessHint(skipped.name, skipped.group);
      return;
    case PortSkip::Bluetooth:
      port.reason = "bluetooth";
      port.detail =
          "a Bluetooth link, not opened to look: an open makes Windows connect to the paired device, "
          "which can take half a minute";
      port.hint = "Hint: name it with --port to use it.";
      return;
    case PortSkip::Unavailable:
      break;
  }
  const PortOpenFailure failure = ExaminePortOpenError(skipped.error_code, skipped.name);
  switch (failure.kind) {
    case PortOpenFailure::Kind::Held:
      port.reason = "held";
      // The open names the holders itself where it found them.
      if (text.find(kHeldOpenBy) == std::string::npos && !failure.held_by.empty()) text += "; " + failure.held_by;
      break;
    case PortOpenFailure::Kind::Missing:
      port.reason = "missing";
      break;
    case PortOpenFailure::Kind::NotASerialPort:
      port.reason = "not-serial";
      break;
    case PortOpenFailure::Kind::NotAllowed:
      port.reason = "permission";
      port.group = failure.group;
      break;
    case PortOpenFailure::Kind::Other:
      port.reason = "unavailable";
      break;
  }
  port.detail = text;
  port.hint = PortOpenHint(skipped.error_code, skipped.name, text);
}

// A port's lines, each behind `indent`: its own, its stable names, and for one that
// cannot be opened the reason and the hint.
std::string Entry(const ListedPort& port, const std::string& indent) {
  std::string text = indent + FormatPortInfo(port.info) + "\n";
  for (const auto& name : port.info.by_id) text += indent + "  by-id " + name + "\n";
  if (!port.usable) {
    text += indent + "  " + port.reason + ": " + port.detail + "\n";
    if (!port.hint.empty()) text += indent + "  " + port.hint + "\n";
  }
  return text;
}

std::string Entries(const std::vector<ListedPort>& ports, bool usable, const std::string& indent) {
  std::string text;
  for (const auto& port : ports)
    if (port.usable == usable) text += Entry(port, indent);
  return text;
}

// A hint as a script takes it: the text alone, without the "Hint: " the list puts before it.
std::string WithoutHintLabel(const std::string& hint) {
  constexpr std::string_view kLabel = "Hint: ";
  return hint.starts_with(kLabel) ? hint.substr(kLabel.size()) : hint;
}

// A JSON string, or null for an empty text.
std::string JsonText(const std::string& text) { return text.empty() ? "null" : JsonString(text); }

}  // namespace

std::vector<ListedPort> ListPorts(const PortScan& scan, const PortDescriber& describe) {
  std::vector<ListedPort> ports;
  for (const auto& path : scan.ports) {
    ListedPort port;
    port.info = describe(path);
    port.usable = true;
    ports.push_back(port);
  }
  for (const auto& skipped : scan.skipped) {
    ListedPort port;
    port.info = describe(skipped.name);
    Explain(skipped, port);
    ports.push_back(port);
  }
  return ports;
}

std::string PortListText(const std::vector<ListedPort>& ports) {
  const std::string usable = Entries(ports, true, "");
  const std::string unusable = Entries(ports, false, "");
  // The heading appears only when there is something to put under it.
  if (unusable.empty()) return usable;
  return usable + (usable.empty() ? "" : "\n") + "Cannot be opened:\n" + unusable;
}

std::string UsablePortNames(const std::vector<ListedPort>& ports) {
  std::string text;
  for (const auto& port : ports) {
    if (!port.usable) continue;
    text += port.info.path + "\n";
    for (const auto& name : port.info.by_id) text += name + "\n";
  }
  return text;
}

std::string PortListJson(const std::vector<ListedPort>& ports) {
  if (ports.empty()) return "[]\n";
  std::string json = "[\n";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const ListedPort& port = ports[i];
    std::string by_id = "[";
    for (std::size_t n = 0; n < port.info.by_id.size(); ++n)
      by_id += (n == 0 ? "" : ", ") + JsonString(port.info.by_id[n]);
    by_id += "]";
    json += "  {\"path\": " + JsonString(port.info.path) + ", \"by_id\": " + by_id +
            ", \"usable\": " + (port.usable ? "true" : "false") + ", \"reason\": " + JsonText(port.reason) +
            ", \"detail\": " + JsonText(port.detail) + ", \"hint\": " + JsonText(WithoutHintLabel(port.hint)) +
            ", \"group\": " + JsonText(port.group) + ", \"driver\": " + JsonText(port.info.driver) +
            ", \"usb_vendor\": " + JsonText(port.info.usb_vendor) +
            ", \"usb_product\": " + JsonText(port.info.usb_product) +
            ", \"usb_serial\": " + JsonText(port.info.serial) +
            ", \"manufacturer\": " + JsonText(port.info.manufacturer) +
            ", \"product\": " + JsonText(port.info.product) + ", \"latency_timer_ms\": " +
            (port.info.latency_timer_ms != 0 ? std::to_string(port.info.latency_timer_ms) : std::string("null")) + "}" +
            (i + 1 < ports.size() ? "," : "") + "\n";
  }
  return json + "]\n";
}

PortChoice ChoosePort(const std::vector<ListedPort>& ports) {
  const auto usable = std::count_if(ports.begin(), ports.end(), [](const ListedPort& p) { return p.usable; });
  PortChoice choice;
  // The port is set only in this branch; in the others it stays empty, which tells the caller to
  // stop after showing the message.
  if (usable == 1) {
    // The count of one guarantees that the search finds an entry, so its result can be
    // dereferenced without a check against end().
    choice.port = std::find_if(ports.begin(), ports.end(), [](const ListedPort& p) { return p.usable; })->info.path;
    choice.message = "Using " + choice.port + ", the only serial port that can be opened.\n";
  } else if (usable > 1) {
    choice.message = "No --port given, and " + std::to_string(usable) +
                     " serial ports can be opened; name the one to use with --port:\n" + Entries(ports, true, "  ");
  } else if (ports.empty()) {
    choice.message = "No --port given, and no serial port was found; name the port with --port.\n";
  } else {
    // Ports exist but none is usable, so they are listed with their reasons and hints.
    choice.message =
        "No --port given, and no serial port can be opened. Found, but not usable:\n" + Entries(ports, false, "  ");
  }
  return choice;
}

}  // namespace zandrel::cli
