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
  // Throws PortOpenError with the component's error value.
  void Open() override;
  void Close() override { ComPort.Close(); }
  bool IsOpen() const override { return ComPort.PortOpen(); }
  void Send(const ByteString& data) override { ComPort.Send(data); }
  void SetReceiveCallBack(ReceiveFn fn) override { ComPort.ReceiveCallBack = std::move(fn); }
  std::optional<PortError> Lost() const override;
  std::optional<PortError> CloseTrouble() const override;
  std::optional<NativeWaitable> InputReadiness() const override { return ComPort.InputReadiness(); }
  void ReceiveWaiting() override { ComPort.ReceiveWaiting(); }
  std::string LineNote() const override { return ComPort.LineNote(); }

  TComPort ComPort;
};

}  // namespace zandrel
