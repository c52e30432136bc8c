#pragma once

#include <filesystem>

namespace zandrel {

// The path of the running program's own executable file; empty when the system does not
// tell.
std::filesystem::path ProgramLocation();

}  // namespace zandrel
