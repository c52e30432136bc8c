#pragma once

// The port-event bits and the modem-status word on Windows: the system's own macros
// (EV_RXCHAR, EV_CTS, ..., MS_CTS_ON, ...), which have the values the component uses.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

static_assert(EV_RXCHAR == 0x0001 && EV_CTS == 0x0008 && EV_DSR == 0x0010 && EV_RLSD == 0x0020 && EV_ERR == 0x0080 &&
              EV_RING == 0x0100);
static_assert(MS_CTS_ON == 0x0010 && MS_DSR_ON == 0x0020 && MS_RING_ON == 0x0040 && MS_RLSD_ON == 0x0080);
