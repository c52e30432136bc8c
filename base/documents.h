#pragma once

// The documents installed with the program (the README, the cable test's page) and the
// addresses the program gives for them.

#include <filesystem>
#include <string>

namespace zandrel {

// The installed copy of one of the program's documents (README.md, cable-test.html) for a
// program at `program`: beside it, else in <prefix>/share/doc/zandrel; empty when neither
// holds it (a program run from its build tree).
std::filesystem::path InstalledDocument(const std::filesystem::path& program, const std::string& name);

// The file:// address of a local file: forward slashes, a drive letter after a third
// slash ("file:///C:/Program%20Files/..."), and what an address cannot hold escaped.
std::string FileUrl(const std::filesystem::path& path);

// The address of the page that shows how to make the cable test's loop-back plug, for
// this program.
std::string CableTestPageAddress();
// The same for a program at `program` built from a tree whose docs are `source_docs`:
// the page beside the program (a Windows installation), else in the installed docs
// (<prefix>/bin next to <prefix>/share/doc/zandrel), else the source tree's.
std::string CableTestPageAddress(const std::filesystem::path& program, const std::filesystem::path& source_docs);

}  // namespace zandrel
