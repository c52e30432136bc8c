#include "engine/engine.h"

#include "base/handover.h"
#include "engine/platform_time.h"

namespace zandrel {

std::string RunSettings::DebugCopyFile() const {
  if (!debug_copy.empty()) return debug_copy;
  return debug_level >= 3 ? kDefaultDebugCopyName : "";
}

Engine::Engine(FrontEnd& ui, LinkPort& port, Clock& clock) : ui_(ui), port_(port), clock_(clock) {
  port_.SetReceiveCallBack([this](const ByteString& data) { ComPortReceiveCallBack(data); });
}

Engine::~Engine() { port_.SetReceiveCallBack(nullptr); }

void Engine::Configure(const RunSettings& settings) {
  serial_port_name_ = settings.port;
  hdf_file_name_ = settings.image;
  debug_level_ = settings.debug_level;
  // A copy named by the front end is written at any level.
  keep_debug_copy_ = !settings.debug_copy.empty();
  debug_copy_name_ = keep_debug_copy_ ? settings.debug_copy : kDefaultDebugCopyName;
}

void Engine::CancelRequested() {
  // Wakes the wait of the thread that runs the exchange, whichever thread this is; once,
  // so that a front end that asks again at every look does not keep its waits awake.
  if (!stop_requested_.exchange(true)) HandOverQueue::Main().Wake();
}

void Engine::ProcessMessages() { ui_.ProcessMessages(); }

void Engine::Log(const std::string& line) { ui_.AddLogLine(line); }

void Engine::RunToItsEnd(void (Engine::*exchange)()) {
  try {
    (this->*exchange)();
  } catch (const RunEnd& end) {
    // The exchange's stack is unwound (its guards have run, the timer resolution is given
    // back): the front end ends the process now.
    timer_period_.reset();
    ui_.EndProcess(end.exit_code, end.reason);
  }
}

bool Engine::OpenPortForRun() {
  if (!OpenSerialPort()) {
    Log("Problem opening serial port.  Make sure you have specified the correct port.");
  } else if (!ClearReceiveBuffer()) {
    Log("Problem initialising serial port.");
  } else {
    return true;
  }
  ui_.RunEnded({RunResult::PortNotOpened, 0, port_error_});
  return false;
}

bool Engine::RefuseNestedRun() {
  if (!running_) return false;
  // Every wait pumps the window's messages, so a second click would otherwise start a
  // second exchange on the same port inside the first.
  Log(kAlreadyRunningText);
  return true;
}

}  // namespace zandrel
