#include <algorithm>
#include <chrono>
#include <optional>

#include "base/exit_code.h"
#include "base/int_conversion.h"
#include "engine/engine.h"
#include "engine/protocol.h"

namespace zandrel {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

using protocol::kTick;
// Pause sleeps until this close to its end, then spins: sleeping wakes up too late for
// the 1.5 ms pauses between Slow pieces.
constexpr auto kSpinWindow = microseconds(300);

}  // namespace

bool Engine::OpenSerialPort() {
  port_error_ = {};
  if (serial_port_name_.empty()) {
    ui_.ShowMessage("Error.  No serial device specified.");
    return false;
  }
  port_.SetPortName(serial_port_name_);
  try {
    port_.Open();
  } catch (const EComError& e) {
    port_error_ = e.Info();
    ui_.ShowError("Unable to open Serial port.  Reason " + port_error_.text);
    return false;
  }
  if (const std::string note = port_.LineNote(); !note.empty()) Log(note);
  return true;
}

bool Engine::ClearReceiveBuffer() {
  ReceiveBuffer.clear();
  return true;
}

void Engine::CloseSerialPort() {
  const bool was_open = port_.IsOpen();
  port_.Close();
  // A port the driver kept would fail the next run's open for no reason the user could
  // see: say so now, at the close that left it.
  if (was_open) {
    if (const std::optional<PortError> trouble = port_.CloseTrouble())
      Log("Warning: " + trouble->text + "; unplug the adapter and plug it in again before the next run.");
  }
}

void Engine::ComPortReceiveCallBack(const ByteString& Data) { ReceiveBuffer += Data; }

void Engine::FatalError(int Location, const std::string& Text) {
  const std::string report = "Error location " + Num(Location) + ".  " + Text;
  Log(report);
  ui_.ShowError(report);
  stop_requested_ = true;
  // Closes the port and keeps whatever reached the debug copy: the process is about to end.
  ReleaseForExit();
  timer_period_.reset();
  ui_.RunEnded({RunResult::Fatal, Location});
  throw RunEnd{ExitCodeForLocation(Location), EndReason::FatalError};
}

void Engine::Pause(int Ticks) {
  if (Ticks <= 0) return;
  const auto deadline = clock_.Now() + Ticks * kTick;
  for (;;) {
    ProcessMessages();
    const auto now = clock_.Now();
    if (now >= deadline) return;
    if (deadline - now > kSpinWindow) ui_.WaitForMessages(deadline - kSpinWindow);
  }
}

void Engine::SendByte(std::uint8_t Value) { port_.Send(ByteString(1, static_cast<char>(Value))); }

void Engine::SendBuffer(ByteString Data, int Count) {
  if (Count < 0 || static_cast<std::size_t>(Count) != Data.size()) {
    const std::string text = "Error in Write Buffer: request " + Num(Count) + " buffer length " +
                             Num(static_cast<std::int64_t>(Data.size()));
    Log(text);
    FatalError(1, text);
  }

  // The speed is read at every call, so a change during a transfer applies to the next
  // buffer.
  const TransferSpeed speed = ui_.Speed();
  if (speed == TransferSpeed::Normal) {
    port_.Send(Data);
  } else {
    const std::size_t piece = speed == TransferSpeed::Slow ? 7 : 1;
    const int pause = speed == TransferSpeed::Slow ? 150 : 0;
    for (std::size_t at = 0; at < Data.size(); at += piece) {
      port_.Send(Data.substr(at, piece));
      Pause(pause);
    }
  }
  ProcessMessages();

  if (DebugCopyWanted() && debug_copy_) DebugCopyWrite(Data);
}

bool Engine::ReceiveByte(std::uint8_t& Value) {
  Value = 0;
  std::chrono::steady_clock::time_point deadline{};
  bool waiting = false;
  for (;;) {
    if (!ReceiveBuffer.empty()) {
      Value = static_cast<std::uint8_t>(ReceiveBuffer.front());
      ReceiveBuffer.erase(0, 1);
      return true;
    }
    // A port that stopped working gives nothing more: no use waiting out the time.
    if (port_.Lost()) return false;
    const auto now = clock_.Now();
    if (!waiting) {
      // Instead of looking every 2 ms, sleep until a received byte, a hand-over or a front
      // end's event wakes us, and give up after the same total time.
      deadline = now + protocol::kReceiveTimeout;
      waiting = true;
    } else if (now >= deadline) {
      return false;
    }
    ProcessMessages();
    if (!ReceiveBuffer.empty()) continue;
    // This thread reads what the port holds itself, and waits on the port's readiness
    // beside the hand-over queue: a received byte wakes it at once, with no serial worker
    // in between. Where the port has nothing to wait on (or gave the reading back to its
    // worker, as a hung-up one does), the worker's hand-overs bring the bytes.
    port_.ReceiveWaiting();
    if (!ReceiveBuffer.empty()) continue;
    if (const std::optional<NativeWaitable> ready = port_.InputReadiness()) {
      // The front end's wait processes what is pending as it ends.
      ui_.WaitForMessagesOrInput(*ready, deadline);
      port_.ReceiveWaiting();
    } else {
      ui_.WaitForMessages(deadline);
      ProcessMessages();
    }
  }
}

void Engine::ExpectByte(std::uint8_t& Value, int Location, bool WaitingForConnection, bool Tolerant) {
  ExpectByte(Value, Location, WaitingForConnection, Tolerant, /*SilenceIsZero=*/true);
}

void Engine::ExpectByte(std::uint8_t& Value, int Location, bool WaitingForConnection, bool Tolerant,
                        bool silence_is_zero) {
  const std::uint8_t expected = Value;
  if (debug_level_ >= 1) {
    Log("");
    Log("Waiting for " + Num(expected) + " response...");
  }

  int budget = protocol::RetryBudget(WaitingForConnection);
  std::uint8_t received = 0;
  bool arrived = false;  // the byte waited for came (or, with SilenceIsZero, a silence for a 0)
  for (;;) {
    bool wrong = false;
    if (WaitingForConnection) ui_.WaitingForRecorder(budget);
    const bool came = ReceiveByte(received);
    if (!came) {
      --budget;  // a time-out counts as a received 0
    } else {
      if (debug_level_ >= 1) Log("[" + Num(received) + "] ");
      if (received != expected && received != 0 && !WaitingForConnection) {
        wrong = true;
        ui_.ByteWrong({Location, expected, received, Tolerant});
        Log(std::string(Tolerant ? "Warning" : "Error") + ".  Wanted " + Num(expected) + " got " + Num(received) +
            " Halt number " + Num(Location));
      }
    }
    if (WaitingForConnection) Log(Num(budget) + " ");

    arrived = received == expected && (came || silence_is_zero);
    if (arrived || (Tolerant && wrong) || budget <= 0 || stop_requested_ || port_.Lost()) break;
  }

  // The port went away under the exchange: that is the error at this location, whatever
  // the wait would have said.
  if (!arrived) {
    if (const std::optional<PortError> lost = port_.Lost()) {
      Log("");
      FatalError(Location, serial_port_name_ + " was disconnected (" + lost->text + ")");
    }
  }

  if (stop_requested_) CloseSerialPort();
  if (!Tolerant && !arrived) {
    Log("");
    FatalError(Location, "Error waiting for " + Num(expected));
  }
  if (WaitingForConnection) Log("");
  Value = received;
}

void Engine::Expect(std::uint8_t Value, int Location, bool WaitingForConnection) {
  std::uint8_t copy = Value;
  ExpectByte(copy, Location, WaitingForConnection, false);
}

void Engine::ExpectEcho(std::uint8_t Value, int Location) {
  std::uint8_t copy = Value;
  ExpectByte(copy, Location, false, false, /*SilenceIsZero=*/false);
}

}  // namespace zandrel
