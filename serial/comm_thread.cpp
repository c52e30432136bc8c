// The worker's part that is the same on every platform.

#include "serial/comm_thread.h"

namespace zandrel {

void ReportPortEvent(std::uint32_t EventMask, std::uint32_t ModemStatus, std::uint32_t Waiting,
                     const TReceiveHandler& OnReceive, const TStatusHandler& OnStatus) {
  if (EventMask & EV_RXCHAR) {
    if (OnReceive) OnReceive(Waiting);
    EventMask &= ~EV_RXCHAR;
  }
  if (EventMask != 0 && OnStatus) OnStatus(EventMask, ModemStatus);
}

}  // namespace zandrel
