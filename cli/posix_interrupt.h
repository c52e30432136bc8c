#pragma once

// What the POSIX console wait needs of the signal handlers in posix_interrupt.cpp.

namespace zandrel::cli {

// The read end of the pipe the signal handlers write one byte into per signal: readable
// after a signal arrived, until Interrupts::Drain(). -1 before Interrupts::Install().
int SignalPipeReadEnd();

// True once after SIGWINCH arrived (the terminal changed its size).
bool TakeWindowChanged();

}  // namespace zandrel::cli
