#pragma once

#include <optional>
#include <string>

namespace zandrel {

// Checks on the files a run reads and writes (the image, the debug copy, the log), made
// before any of them is opened: opening a FIFO or a device can block for good, and a file
// written with truncation or appended to must never be the image being uploaded.

// What `name` is when it exists and is not a regular file (links followed): "a FIFO
// (named pipe), not a regular file", "a directory, not a regular file"...; nothing for a
// regular file or a name that does not lead to a file (the open then says why).
std::optional<std::string> NotARegularFile(const std::string& name);

// The image check's refusal of such a name: "I/O error: cannot open NAME: it is ..."
// (`verb` "open", "create"...); nothing when the name may be opened.
std::optional<std::string> RefuseNonRegularFile(const std::string& name, const std::string& verb = "open");

// Whether two names lead to one file: the same device and file number (links followed,
// hard links included) when both exist, otherwise the same absolute path once "." and
// ".." and the links of the existing part are resolved.
bool SameFile(const std::string& first, const std::string& second);

}  // namespace zandrel
