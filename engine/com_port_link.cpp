#include "engine/com_port_link.h"

namespace zandrel {

ComPortLink::ComPortLink() {
  ComPort.Port = "COM1";
  ComPort.Baud = 115200;
  ComPort.DataBits = 8;
  ComPort.Parity = ptNONE;
  ComPort.StopBits = sbONE;
  ComPort.WinQSizeIn = 8192;
  ComPort.WinQSizeOut = 8192;
  ComPort.ReceiveMode = rmRAW;
  ComPort.SetTerminator("#13#10");
}

}  // namespace zandrel
