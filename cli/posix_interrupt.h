#pragma once

// What the POSIX console wait needs of the signal handlers in posix_interrupt.cpp.

namespace zandrel::cli {

// True once after SIGWINCH arrived (the terminal changed its size).
bool TakeWindowChanged();

}  // namespace zandrel::cli
