#include "engine/trace_port.h"

namespace zandrel {

void TracePort::Open() {
  const bool was_open = port_.IsOpen();
  port_.Open();  // throws when it cannot: the trace then has no open line
  if (!was_open) {
    lost_written_ = false;
    writer_.Opened();
  }
}

void TracePort::Close() {
  const bool was_open = port_.IsOpen();
  port_.Close();
  if (was_open) writer_.Add(trace::Kind::Close);
}

void TracePort::Send(const ByteString& data) {
  // Stamped before the port has it: the time the program decided to send.
  if (port_.IsOpen() && !data.empty()) writer_.Add(trace::Kind::Sent, data);
  port_.Send(data);
}

void TracePort::SetReceiveCallBack(ReceiveFn fn) {
  receive_ = std::move(fn);
  port_.SetReceiveCallBack([this](const ByteString& data) {
    if (!data.empty()) writer_.Add(trace::Kind::Received, data);
    if (receive_) receive_(data);
  });
}

std::optional<PortError> TracePort::Lost() const {
  std::optional<PortError> lost = port_.Lost();
  if (lost && !lost_written_) {
    lost_written_ = true;
    writer_.Add(trace::Kind::Lost, {}, lost->text.empty() ? "code " + std::to_string(lost->code) : lost->text);
  }
  return lost;
}

const char* TraceResultWord(RunResult result) {
  switch (result) {
    case RunResult::Finished:
      return "finished";
    case RunResult::PortNotOpened:
      return "port-not-opened";
    case RunResult::ImageRejected:
      return "image-rejected";
    case RunResult::ImageUnreadable:
      return "image-unreadable";
    case RunResult::Cancelled:
      return "cancelled";
    case RunResult::Fatal:
      return "fatal";
  }
  return "?";
}

void TraceOutcome(trace::TraceWriter& writer, const RunOutcome& outcome) {
  // A fatal end names its location; so does a cancelled one that stopped a wait.
  const bool located = outcome.result == RunResult::Fatal || outcome.result == RunResult::Cancelled;
  writer.Add(trace::Kind::End, {}, TraceResultWord(outcome.result), located ? outcome.location : 0);
}

}  // namespace zandrel
