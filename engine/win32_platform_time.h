#pragma once

// The Windows side of the timer period: the system call through which the held period
// opts out of Windows 11's timer-resolution throttling, replaceable by tests (the
// system's own state cannot be read back everywhere, Wine included).

#include <windows.h>

namespace zandrel {

using SetProcessInformationCall = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);

// Puts `call` in the place of SetProcessInformation (nullptr: a system without it) and
// returns what was there.
SetProcessInformationCall ReplaceSetProcessInformation(SetProcessInformationCall call);

}  // namespace zandrel
