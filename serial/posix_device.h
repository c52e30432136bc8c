#pragma once

// The exclusive open of a tty, shared by the worker's device (OpenSerialDevice, in
// posix_device.cpp with it) and the port list's probe.

#include <string>

#include "serial/com_port.h"

namespace zandrel {

// Opens path for reading and writing, non-blocking, and takes it exclusively. Returns the
// descriptor, or -1 with error set to the errno of the step that failed and its text; a
// failing step releases what the earlier ones acquired. A port that someone else holds fails with
// EBUSY: one locked or made exclusive by its holder, and also one that another process
// merely has open (a terminal program, a modem manager), which would otherwise read the
// bytes meant for us. Those that the system shows (the processes with a descriptor on the
// device, this one's other openings included, and the locks on its node) are found
// before the port is opened, and a port they hold is not opened at all: an open raises
// DTR and RTS on its line.
//
// With `empty_input` (an opening for a run, not the port list's look) the input queue is
// emptied as soon as the port is taken, which the look before the open found free:
// bytes waiting from before are stale, and those the far end sends after the open must
// stay. The port is then looked at once more for a program that opened it meanwhile.
int OpenExclusive(const std::string& path, TComErrorInfo& error, bool empty_input = false);

// Gives up the exclusivity taken by OpenExclusive and closes the descriptor.
void CloseExclusive(int fd);

}  // namespace zandrel
