#include "cli/port_listing.h"

#include <algorithm>
#include <cstdio>

#include "engine/port_access_advice.h"
#include "serial/port_holders.h"

namespace zandrel::cli {
namespace {

// The reason word and the words for a port the scan left out.
void Explain(const SkippedPort& skipped, ListedPort& port) {
  std::string text = skipped.ErrorText.empty() ? "error " + std::to_string(skipped.ErrorCode) : skipped.ErrorText;
  switch (skipped.Why) {
    case PortSkip::Console:
      port.reason = "console";
      port.detail = "the system console, never used";
      return;
    case PortSkip::NotAllowed:
      port.reason = "permission";
      port.group = skipped.Group;
      port.detail = text + (skipped.Group.empty() ? "" : "; the device belongs to the group " + skipped.Group);
      port.hint = PortAccessHint(skipped.Name, skipped.Group);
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
  const PortOpenFailure failure = ExaminePortOpenError(skipped.ErrorCode, skipped.Name);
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
  port.hint = PortOpenHint(skipped.ErrorCode, skipped.Name, text);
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

// A JSON string, or null for an empty text.
std::string JsonText(const std::string& text) { return text.empty() ? "null" : JsonString(text); }

// The length of the UTF-8 sequence at text[at], or 0 when the bytes there are not one
// (a stray continuation byte, a sequence cut short, an overlong form, a surrogate, a code
// point past U+10FFFF).
std::size_t Utf8Length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t code = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2, code = lead & 0x1F;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3, code = lead & 0x0F;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4, code = lead & 0x07;
  else
    return 0;
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return 0;
  if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return 0;
  return length;
}

}  // namespace

std::vector<ListedPort> ListPorts(const PortScan& scan, const PortDescriber& describe) {
  std::vector<ListedPort> ports;
  for (const auto& path : scan.Ports) {
    ListedPort port;
    port.info = describe(path);
    port.usable = true;
    ports.push_back(port);
  }
  for (const auto& skipped : scan.Skipped) {
    ListedPort port;
    port.info = describe(skipped.Name);
    Explain(skipped, port);
    ports.push_back(port);
  }
  return ports;
}

std::string PortListText(const std::vector<ListedPort>& ports) {
  const std::string usable = Entries(ports, true, "");
  const std::string unusable = Entries(ports, false, "");
  if (unusable.empty()) return usable;
  return usable + (usable.empty() ? "" : "\n") + "Cannot be opened:\n" + unusable;
}

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const std::size_t length = Utf8Length(text, at);
    if (length == 0) {
      json += "\\ufffd";
      ++at;
      continue;
    }
    if (length > 1) {
      json.append(text, at, length);
      at += length;
      continue;
    }
    switch (c) {
      case '"':
        json += "\\\"";
        break;
      case '\\':
        json += "\\\\";
        break;
      case '\b':
        json += "\\b";
        break;
      case '\f':
        json += "\\f";
        break;
      case '\n':
        json += "\\n";
        break;
      case '\r':
        json += "\\r";
        break;
      case '\t':
        json += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          json += escaped;
        } else {
          json += static_cast<char>(c);
        }
    }
    ++at;
  }
  return json + "\"";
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
            ", \"detail\": " + JsonText(port.detail) + ", \"hint\": " + JsonText(port.hint) +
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
  if (usable == 1) {
    choice.port = std::find_if(ports.begin(), ports.end(), [](const ListedPort& p) { return p.usable; })->info.path;
    choice.message = "Using " + choice.port + ", the only serial port that can be opened.\n";
  } else if (usable > 1) {
    choice.message = "No --port given, and " + std::to_string(usable) +
                     " serial ports can be opened; name the one to use with --port:\n" + Entries(ports, true, "  ");
  } else if (ports.empty()) {
    choice.message = "No --port given, and no serial port was found; name the port with --port.\n";
  } else {
    choice.message =
        "No --port given, and no serial port can be opened. Found, but not usable:\n" + Entries(ports, false, "  ");
  }
  return choice;
}

}  // namespace zandrel::cli
