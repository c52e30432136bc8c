#include <string.h>

#include "serial/system_error_text.h"

namespace zandrel {

std::string SystemErrorText(int error) {
  char buffer[256] = {};
  // Either strerror_r: the GNU one returns the text, the POSIX one fills the buffer.
  struct TextOf {
    static const char* Result(const char* result, const char*) { return result; }
    static const char* Result(int result, const char* buf) { return result == 0 ? buf : "Unknown error"; }
  };
  std::string text = TextOf::Result(strerror_r(error, buffer, sizeof buffer), buffer);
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
