#pragma once

#include <string>

namespace zandrel {

// The system's text for an error number (errno on POSIX, GetLastError on Windows), with
// trailing blanks, control characters and full stops removed.
std::string SystemErrorText(int error);

// A system's error text without what SystemErrorText leaves off its end: blanks, control
// characters (Windows's texts end in CR LF) and full stops.
std::string TrimSystemErrorText(std::string text);

}  // namespace zandrel
