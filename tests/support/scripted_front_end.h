#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/front_end.h"
#include "engine/link_port.h"

namespace zandrel::testing {

// Thrown by ScriptedFrontEnd::EndProcess so a test can see the exit code without the
// test runner ending. Deliberately not a std::exception: the engine must not catch it.
struct ProcessEnded {
  int exit_code;
  EndReason reason;
};

struct ShownBox {
  enum Kind { Plain, Information, Error } kind;
  std::string text;
  bool with_cancel = false;
};

// A front end for tests: records the log and the boxes, answers boxes from a script
// (OK unless told otherwise), and pumps the main thread's hand-over queue for real, so
// it drives the real serial component too.
class ScriptedFrontEnd : public FrontEnd {
 public:
  void AddLogLine(const std::string& line) override { log.push_back(line); }
  void ClearLog() override {
    log.clear();
    ++log_clears;
  }
  void ShowMessage(const std::string& text) override;
  DialogResult ShowInformation(const std::string& text, bool with_cancel) override;
  void ShowError(const std::string& text) override;
  TransferSpeed Speed() override { return speed; }
  bool DebugModeChecked() override { return debug_mode; }
  void SetProgressMax(int max) override { progress_max = max; }
  void SetProgressPosition(int position) override { progress_position = position; }
  void ShowTurnOn() override { turn_on_shown = true; }
  void HideTurnOn() override { turn_on_shown = false; }
  void ProcessMessages() override;
  void WaitForMessages(std::chrono::steady_clock::time_point deadline) override;
  void RunEnded(const RunOutcome& outcome) override { outcomes.push_back(outcome); }
  void CloseMainWindow() override { main_window_closed = true; }
  [[noreturn]] void EndProcess(int exit_code, EndReason reason) override { throw ProcessEnded{exit_code, reason}; }

  // Lines of the log from the first that equals `first` on (empty when none does).
  std::vector<std::string> LogFrom(const std::string& first) const;
  bool LogHas(const std::string& line) const;

  std::vector<std::string> log;
  int log_clears = 0;
  std::vector<ShownBox> boxes;
  std::vector<RunOutcome> outcomes;  // every run's end, in order
  std::deque<DialogResult> answers;  // for information boxes; OK when empty
  TransferSpeed speed = TransferSpeed::Normal;
  bool debug_mode = false;
  int progress_max = -1;
  int progress_position = -1;
  bool turn_on_shown = false;
  bool main_window_closed = false;
  int pumps = 0;
  // Runs at every pump (a Cancel click in the middle of a wait, say).
  std::function<void()> on_pump;
  // When set, replaces the real wait: gets the deadline, e.g. to advance a fake clock.
  std::function<void(std::chrono::steady_clock::time_point)> on_wait;
};

// A clock that moves only when told (or by `step` at every reading).
class FakeClock : public Clock {
 public:
  TimePoint Now() override {
    now += step;
    return now;
  }
  TimePoint now{std::chrono::seconds(1000)};
  std::chrono::nanoseconds step{0};
};

// A port that records what is sent, in the pieces it was handed over.
class FakePort : public LinkPort {
 public:
  void SetPortName(const std::string& n) override { name = n; }
  void Open() override;
  void Close() override {
    if (open) ++closes;
    open = false;
  }
  bool IsOpen() const override { return open; }
  void Send(const ByteString& data) override {
    if (!open) return;
    sent.push_back(data);
    if (on_send) on_send(data);
  }
  void SetReceiveCallBack(ReceiveFn fn) override { receive = std::move(fn); }

  std::string Joined() const;

  std::string name;
  bool open = false;
  int opens = 0;
  int closes = 0;
  std::optional<std::string> fail_open;  // when set, Open throws and this is the reason
  std::vector<ByteString> sent;
  ReceiveFn receive;
  // Runs after each piece is recorded (a loop-back that sends it back, say).
  std::function<void(const ByteString&)> on_send;
};

}  // namespace zandrel::testing
