#pragma once

// The exclusive open of a tty, shared by the worker's Open and the port list's probe.

#include <string>

namespace zandrel {

// Opens path for reading and writing, non-blocking, and takes it exclusively. Returns the
// descriptor, or -1 with error set to the errno of the step that failed; a failing step
// releases what the earlier ones acquired. A port that someone else holds fails with
// EBUSY: one locked or made exclusive by its holder, and also one that another process
// merely has open (a terminal program, a modem manager), which would otherwise read the
// bytes meant for us.
int OpenExclusive(const std::string& path, int& error);

// The text for error as the last failed OpenExclusive on this thread met it: the system's
// text, followed by "; held open by process 3140 (python3)" where other processes held
// the port. The system's text alone for any other error.
std::string OpenFailureText(int error);

// Gives up the exclusivity taken by OpenExclusive and closes the descriptor.
void CloseExclusive(int fd);

}  // namespace zandrel
