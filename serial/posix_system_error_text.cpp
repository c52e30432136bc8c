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
  return TrimSystemErrorText(TextOf::Result(strerror_r(error, buffer, sizeof buffer), buffer));
}

}  // namespace zandrel
