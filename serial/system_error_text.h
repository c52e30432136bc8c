#pragma once

#include <string>

namespace zandrel {

// The system's text for an error number (errno on POSIX, GetLastError on Windows), with
// trailing blanks, control characters and full stops removed.
std::string SystemErrorText(int error);

}  // namespace zandrel
