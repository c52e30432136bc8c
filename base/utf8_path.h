#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zandrel {

// The program keeps every file name as UTF-8 bytes: the command line and the file dialog
// hand them over so (the Windows programs run with UTF-8 as their code page), and the
// log and the console show them so. std::filesystem::path built from a plain string
// reads it in the C run-time's locale instead, which on Windows takes each byte for a
// letter of its own: a name beyond ASCII then leads to another file, or none. On Linux
// the path is the bytes unchanged.

// The path of a name given as UTF-8; a name that is not valid UTF-8 is taken as the
// system would take it.
std::filesystem::path Utf8Path(std::string_view name);

}  // namespace zandrel
