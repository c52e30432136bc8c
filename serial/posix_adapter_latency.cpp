// On Linux the port's opening sets the FTDI latency timer itself (posix_device.cpp), for
// the run alone: nothing is stored, nothing is asked of the user.

#include <cerrno>

#include "serial/adapter_latency.h"

namespace zandrel {

bool AdapterLatencyIsStored() { return false; }

TAdapterLatency ReadAdapterLatency(const std::string&) { return {}; }

TComErrorInfo StoreAdapterLatency(const std::string& Port, std::uint32_t) {
  return {ENOTSUP, "nothing to store for " + Port + ": on this system each run sets the latency timer itself"};
}

TComErrorInfo StoreAdapterLatencyElevated(const std::string&, const std::string& Port, std::uint32_t ms) {
  return StoreAdapterLatency(Port, ms);
}

std::string LatencyHelperProgram() { return "zandrel-cli"; }

}  // namespace zandrel
