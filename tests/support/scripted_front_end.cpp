#include "tests/support/scripted_front_end.h"

#include <algorithm>
#include <stdexcept>

#include "base/handover.h"

namespace zandrel::testing {

void ScriptedFrontEnd::ShowMessage(const std::string& text) { boxes.push_back({ShownBox::Plain, text}); }

DialogResult ScriptedFrontEnd::ShowInformation(const std::string& text, bool with_cancel) {
  boxes.push_back({ShownBox::Information, text, with_cancel});
  if (answers.empty()) return DialogResult::Ok;
  const DialogResult answer = answers.front();
  answers.pop_front();
  return answer;
}

void ScriptedFrontEnd::ShowError(const std::string& text) { boxes.push_back({ShownBox::Error, text}); }

void ScriptedFrontEnd::ProcessMessages() {
  ++pumps;
  if (on_pump) on_pump();
  HandOverQueue::Main().Drain();
}

void ScriptedFrontEnd::WaitForMessages(std::chrono::steady_clock::time_point deadline) {
  if (on_wait) {
    on_wait(deadline);
  } else {
    HandOverQueue::Main().WaitUntil(deadline);
  }
  ProcessMessages();
}

void ScriptedFrontEnd::WaitForMessagesOrInput(NativeWaitable port_ready,
                                              std::chrono::steady_clock::time_point deadline) {
  if (on_wait) {
    on_wait(deadline);
  } else {
    WaitForWakeOrReady(HandOverQueue::Main().Ready(), port_ready, deadline);
  }
  ProcessMessages();
}

std::vector<std::string> ScriptedFrontEnd::LogFrom(const std::string& first) const {
  auto it = std::find(log.begin(), log.end(), first);
  return {it, log.end()};
}

bool ScriptedFrontEnd::LogHas(const std::string& line) const {
  return std::find(log.begin(), log.end(), line) != log.end();
}

void FakePort::Open() {
  if (open) return;
  if (fail_open) throw EComError(*fail_open, {0, *fail_open});
  open = true;
  ++opens;
}

std::string FakePort::Joined() const {
  std::string all;
  for (const auto& piece : sent) all += piece;
  return all;
}

}  // namespace zandrel::testing
