#pragma once

#include <string>
#include <string_view>

namespace zandrel {

// `text` made harmless for a terminal or a log: names the program prints (ports, images,
// files) come from users, scripts and the system, and a control character among them
// (ESC, BEL, a C1 control) would let a name clear the screen, set the window title or
// recolour what follows. Control characters are written as escapes (\e, \a, \t, \x1b...);
// line breaks ("\n", "\r\n") and tabs stay where `keep_layout` is true, the way the
// program's own texts are laid out. Every other byte, UTF-8 letters included, is kept.
std::string Printable(std::string_view text, bool keep_layout = true);

}  // namespace zandrel
