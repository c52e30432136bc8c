#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/handover.h"
#include "base/wake_up.h"
#include "engine/image_plan.h"
#include "engine/link_port.h"

namespace zandrel {

enum class TransferSpeed { Normal, Slow, VerySlow };

enum class DialogResult { Ok, Cancel };

// Why the engine ends the process; a front end may map the exit code by it.
enum class EndReason {
  FatalError,     // a failed protocol step; the code is the mapped error location
  ImageRejected,  // the image was not found or its size does not match; code 0
  Usage,          // the usage message after an unknown option; code 0
};

// How an upload or a cable test ended, as the engine saw it. Front ends pick exit codes
// and summaries from this, never from the wording of a message.
enum class RunResult {
  Finished,         // the exchange ran to its end (the closing box follows)
  PortNotOpened,    // no port chosen, or it could not be opened
  ImageRejected,    // the image was not found, or its leading bytes or size are wrong
  ImageUnreadable,  // an input/output error of the image, or a debug copy that cannot be created
  Cancelled,        // the question before the cable test was answered Cancel
  Fatal,            // a failed step; location says which (the process ends next)
};

struct RunOutcome {
  RunOutcome(RunResult result, int location = 0, PortError port_error = {})
      : result(result), location(location), port_error(std::move(port_error)) {}

  RunResult result;
  int location;          // the error location, for Fatal only
  PortError port_error;  // why the port did not open, for PortNotOpened (code 0: none chosen)

  bool operator==(const RunOutcome&) const = default;
};

// A received byte that was not the one waited for, where the wait logs it.
struct WrongByte {
  int location;  // the error location of the wait
  std::uint8_t wanted;
  std::uint8_t got;
  bool tolerated;  // the wait hands the byte back (a chunk's answer) rather than failing

  bool operator==(const WrongByte&) const = default;
};

// Everything the engine needs of whoever shows it. The window, the command-line front
// end and the tests' scripted fake implement it. All calls come on the main thread.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;

  // The log: append one line at its end (an empty string is an empty line); clear it.
  virtual void AddLogLine(const std::string& line) = 0;
  virtual void ClearLog() = 0;

  // Modal boxes. Each keeps pumping messages (and the hand-over queue) while open.
  // Texts may hold "\r\n" or "\n\r" for a line break.
  virtual void ShowMessage(const std::string& text) = 0;  // plain box, one OK button
  virtual DialogResult ShowInformation(const std::string& text, bool with_cancel) = 0;
  virtual void ShowError(const std::string& text) = 0;  // error box, one OK button

  // Controls the engine reads or sets.
  virtual TransferSpeed Speed() = 0;
  virtual bool DebugModeChecked() = 0;
  virtual void SetProgressMax(int max) = 0;
  virtual void SetProgressPosition(int position) = 0;
  virtual void ShowTurnOn() = 0;  // not modal
  virtual void HideTurnOn() = 0;

  // Processes what is pending (window events, hand-overs from serial workers) without
  // waiting.
  virtual void ProcessMessages() = 0;
  // Waits until something arrives (a window event, a hand-over) or the deadline passes,
  // processes what is pending and returns. May return before the deadline even when
  // nothing arrived; never returns much after it.
  virtual void WaitForMessages(std::chrono::steady_clock::time_point deadline) = 0;
  // The same, waking also when `port_ready` (the port's input readiness) is: the port
  // then hands over nothing for received bytes, which only this wait sees arrive. By
  // default the hand-over queue and the port are waited on, and what is pending
  // processed; a front end whose events come otherwise than through the queue waits on
  // those too.
  virtual void WaitForMessagesOrInput(NativeWaitable port_ready, std::chrono::steady_clock::time_point deadline) {
    WaitForWakeOrReady(HandOverQueue::Main().Ready(), port_ready, deadline);
    ProcessMessages();
  }

  // Tells how the running upload or cable test ended, once per run, before its closing
  // box (if any) and before the process is ended. A front end that takes nothing from it
  // (a benchmark's) need not listen.
  virtual void RunEnded(const RunOutcome& outcome) { (void)outcome; }

  // Stages of a run, for front ends that show them in their own words. Each comes with a
  // log line of the engine's own, which is still written; a front end that shows the log
  // need not listen.
  //
  // The image passed its check (before the port is opened): what will be sent, and in
  // how many blocks.
  virtual void ImageChecked(const ImagePlan& plan) { (void)plan; }
  // The wait for the recorder's first byte is about to listen for about a second; the
  // wait gives up after `seconds_left` such silences. Once per second of silence.
  virtual void WaitingForRecorder(int seconds_left) { (void)seconds_left; }
  // Something the run goes on past, which the user should see (the debug copy could not
  // be written). The log has the same line already.
  virtual void ShowWarning(const std::string& text) { (void)text; }
  // A wait took a byte other than the one it waited for (a 0 is not counted).
  virtual void ByteWrong(const WrongByte& wrong) { (void)wrong; }
  // The recorder asked for the chunk at `location` once more, and it is sent again.
  virtual void ChunkResent(int location) { (void)location; }

  // Asks the main window to close (ends the program once control is back in the main
  // message loop).
  virtual void CloseMainWindow() = 0;
  // Ends the process with the exit code. Never returns: the window and the command line
  // end the process; the tests' fake throws to unwind.
  [[noreturn]] virtual void EndProcess(int exit_code, EndReason reason) = 0;
};

}  // namespace zandrel
