#pragma once

#include "engine/front_end.h"
#include "engine/link_port.h"
#include "trace/trace_writer.h"

namespace zandrel {

// A port that puts every byte through it in a trace: what is sent, as it is handed to
// the port, and what is received, as it reaches the main thread, each stamped with the
// microseconds since the port was opened; also the port's opening and closing and the
// moment it stopped working. The trace's writer does the writing on a thread of its
// own, so the exchange waits for nothing but a queue.
class TracePort : public LinkPort {
 public:
  TracePort(LinkPort& port, trace::TraceWriter& writer) : port_(port), writer_(writer) {}

  void SetPortName(const std::string& name) override { port_.SetPortName(name); }
  void Open() override;
  void Close() override;
  bool IsOpen() const override { return port_.IsOpen(); }
  void Send(const ByteString& data) override;
  void SetReceiveCallBack(ReceiveFn fn) override;
  std::optional<PortError> Lost() const override;
  std::string LineNote() const override { return port_.LineNote(); }
  std::optional<PortError> CloseTrouble() const override { return port_.CloseTrouble(); }
  std::optional<NativeWaitable> InputReadiness() const override { return port_.InputReadiness(); }
  // The bytes it delivers reach the trace through the receive callback, as every other.
  void ReceiveWaiting() override { port_.ReceiveWaiting(); }

 private:
  LinkPort& port_;
  trace::TraceWriter& writer_;
  ReceiveFn receive_;
  mutable bool lost_written_ = false;
};

// The trace's word for how a run ended: finished, port-not-opened, image-rejected,
// image-unreadable, cancelled or fatal.
const char* TraceResultWord(RunResult result);

// Adds the run's outcome to the trace: the end line (with the location of a failed step).
void TraceOutcome(trace::TraceWriter& writer, const RunOutcome& outcome);

}  // namespace zandrel
