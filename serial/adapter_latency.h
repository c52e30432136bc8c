#pragma once

// The latency timer of a USB serial adapter that holds received bytes back (FTDI's): the
// chip hands what came off the wire to the host only when the timer runs out or its packet
// is full. The recorder's bytes come one at a time and each is answered before the next,
// so each of them waits out the timer. On Linux the port's own opening sets the timer to
// 1 ms (and gives the old one back at the close); on Windows the driver takes it, at each
// open, from a value stored for the port that only an administrator may change.

#include <cstdint>
#include <string>

#include "serial/com_port.h"

namespace zandrel {

// The range the FTDI driver documents for the timer, the value the program asks for, and
// the highest it lets pass without a word.
inline constexpr std::uint32_t kLatencyTimerMin = 1;
inline constexpr std::uint32_t kLatencyTimerMax = 255;
inline constexpr std::uint32_t kLatencyTimerWanted = 1;
inline constexpr std::uint32_t kLatencyTimerTolerated = 2;
// What the driver applies when the port has no value of its own.
inline constexpr std::uint32_t kLatencyTimerDefault = 16;

struct TAdapterLatency {
  // The port is an adapter whose driver applies a stored latency timer at each open
  // (FTDI on Windows). False elsewhere, and on Linux, where the open sets it itself.
  bool applies = false;
  std::uint32_t timer_ms = 0;  // the timer the driver applies at the next open
  bool stored = false;         // a value is stored for the port (else the driver's default)
};

// Whether the system keeps the timer per port for the driver to apply (Windows), so that
// the user may have it stored; false where each run sets it itself (Linux).
bool AdapterLatencyIsStored();

// What the system holds for the port (a name as the port list gives it). Needs no rights.
TAdapterLatency ReadAdapterLatency(const std::string& Port);

// Stores Ms (kLatencyTimerMin to kLatencyTimerMax) as the latency timer of Port, which
// must be an adapter for which ReadAdapterLatency applies: that one value of that one
// port and nothing else. Needs an administrator's rights on Windows. code 0 when stored.
TComErrorInfo StoreAdapterLatency(const std::string& Port, std::uint32_t ms);

// Runs StoreAdapterLatency with an administrator's rights: the system asks the user for
// them, then zandrel-cli's set-latency command (Program, the path of zandrel-cli) stores
// the value. code 0 when stored; ERROR_CANCELLED's code (1223) when the user refused.
TComErrorInfo StoreAdapterLatencyElevated(const std::string& program, const std::string& Port, std::uint32_t ms);

// The path of zandrel-cli beside the running program (the window's or zandrel-cli's own).
std::string LatencyHelperProgram();

}  // namespace zandrel
