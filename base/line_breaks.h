#pragma once

#include <string>
#include <string_view>

namespace zandrel {

// The program's texts break lines with "\r\n" and, in the usage text, "\n\r"; each such
// pair (and a lone "\r" or "\n") becomes one "\n".
std::string WithPlainLineBreaks(std::string_view text);

}  // namespace zandrel
