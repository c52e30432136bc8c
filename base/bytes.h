#pragma once

#include <string>

namespace zandrel {

// A length-counted string of 8-bit bytes; any value, NUL included, may occur.
using ByteString = std::string;

}  // namespace zandrel
