#include "serial/system_error_text.h"

namespace zandrel {

std::string TrimSystemErrorText(std::string text) {
  while (!text.empty()) {
    const unsigned char last = static_cast<unsigned char>(text.back());
    if (last <= ' ' || last == 0x7F || last == '.')
      text.pop_back();
    else
      break;
  }
  return text;
}

}  // namespace zandrel
