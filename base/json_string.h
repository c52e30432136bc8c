#pragma once

#include <string>
#include <string_view>

namespace zandrel {

// `text` as a JSON string, quotes included: quotes, backslashes, control characters, DEL
// and the C1 controls escaped; bytes that are not UTF-8 become U+FFFD. Whatever the
// text, the result is valid JSON and harmless on a terminal.
std::string JsonString(std::string_view text);

}  // namespace zandrel
