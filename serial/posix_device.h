#pragma once

// The exclusive open of a tty, shared by the worker's Open and the port list's probe.

#include <string>

namespace zandrel {

// Opens path for reading and writing, non-blocking, and takes it exclusively. Returns the
// descriptor, or -1 with error set to the errno of the step that failed; a failing step
// releases what the earlier ones acquired.
int OpenExclusive(const std::string& path, int& error);

// Gives up the exclusivity taken by OpenExclusive and closes the descriptor.
void CloseExclusive(int fd);

}  // namespace zandrel
