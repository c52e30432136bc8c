#pragma once

#include "engine/link_port.h"
#include "serial/com_port.h"

namespace zandrel {

// The byte link's port: the serial component with the program's line settings
// (115200 8N1, 8192-byte queues, raw receive mode).
class ComPortLink : public LinkPort {
 public:
  ComPortLink();

  void SetPortName(const std::string& name) override { ComPort.Port = name; }
  void Open() override { ComPort.Open(); }
  void Close() override { ComPort.Close(); }
  bool IsOpen() const override { return ComPort.PortOpen(); }
  void Send(const ByteString& data) override { ComPort.Send(data); }
  void SetReceiveCallBack(ReceiveFn fn) override { ComPort.ReceiveCallBack = std::move(fn); }
  std::optional<PortError> Lost() const override { return Trouble(ComPort.LostError()); }
  std::optional<PortError> CloseTrouble() const override { return Trouble(ComPort.CloseError()); }
  std::optional<NativeWaitable> InputReadiness() const override { return ComPort.InputReadiness(); }
  void ReceiveWaiting() override { ComPort.ReceiveWaiting(); }
  std::string LineNote() const override { return ComPort.LineNote(); }

  TComPort ComPort;

 private:
  // The component keeps an empty value while nothing went wrong.
  static std::optional<PortError> Trouble(const PortError& error) {
    if (error.code == 0 && error.text.empty()) return std::nullopt;
    return error;
  }
};

}  // namespace zandrel
