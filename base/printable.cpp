#include "base/printable.h"

#include <cstdio>

namespace zandrel {
namespace {

void AppendHex(std::string& out, unsigned value) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02x", value);
  out += hex;
}

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case 0x07:
      out += "\\a";
      break;
    case 0x08:
      out += "\\b";
      break;
    case 0x09:
      out += "\\t";
      break;
    case 0x0a:
      out += "\\n";
      break;
    case 0x0d:
      out += "\\r";
      break;
    case 0x1b:
      out += "\\e";
      break;
    default:
      AppendHex(out, c);
      break;
  }
}

}  // namespace

std::string Printable(std::string_view text, bool keep_layout) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (keep_layout && (c == '\n' || c == '\t' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))) {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      AppendEscape(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the C1 controls in UTF-8: some terminals take U+009B for CSI.
      AppendHex(out, c);
      AppendHex(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace zandrel
