#pragma once

// What the Windows console wait needs of the control handler in win32_interrupt.cpp.

#include <windows.h>

namespace zandrel::cli {

// A manual-reset event the control handler signals per Ctrl-C or request to end, until
// Interrupts::Drain(). Null before Interrupts::Install().
HANDLE InterruptEvent();

}  // namespace zandrel::cli
