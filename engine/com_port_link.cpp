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

void ComPortLink::Open() {
  try {
    ComPort.Open();
  } catch (const EComError& e) {
    throw PortOpenError({e.Info().Code, e.Info().Text});
  }
}

std::optional<PortError> ComPortLink::Lost() const {
  const TComErrorInfo lost = ComPort.LostError();
  if (lost.Code == 0 && lost.Text.empty()) return std::nullopt;
  return PortError{lost.Code, lost.Text};
}

std::optional<PortError> ComPortLink::CloseTrouble() const {
  const TComErrorInfo& error = ComPort.CloseError();
  if (error.Code == 0 && error.Text.empty()) return std::nullopt;
  return PortError{error.Code, error.Text};
}

}  // namespace zandrel
