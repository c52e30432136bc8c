#pragma once

// The list of serial ports that can be opened, and its parts, for callers (and tests)
// that bring their own device set.

#include <string>
#include <vector>

namespace zandrel {

// True when a sorts before b with digit runs compared as numbers (ttyS2 before ttyS10).
bool NaturalLess(const std::string& a, const std::string& b);

// Appends to Strings, in natural order, those of Candidates that can be opened now with
// the same exclusive open as TComPort::Open. Each is released again at once.
void ListComPorts(std::vector<std::string>& Strings, const std::vector<std::string>& Candidates);

// Appends to Strings the serial ports that can be opened now, in natural order: on Linux
// their full /dev paths (ttyS2 before ttyS10), on Windows the names the open takes
// ("COM3", "\\.\COM12").
void ListComPorts(std::vector<std::string>& Strings);

}  // namespace zandrel
