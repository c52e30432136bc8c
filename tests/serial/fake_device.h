#pragma once

// A serial device of the test's own, for the worker (TCommThread) on every platform: it
// reports what the test scripts (port events, a device that went away, waits that end
// for nothing), holds the input the test gives it, takes output as the test plans, and
// records what the worker asked of it. What a pty cannot show, a driver that misbehaves
// in one way or another, is one line of script here.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serial/serial_device.h"

namespace zandrel::testing {

// What holds a thread's end, as Windows holds the end of a thread whose I/O the driver has
// not given back: the thread that waited on the device cannot end until Release (or a
// limit, so that a test that fails does not hang).
struct ThreadEndHold {
  void Release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // Whether the held thread has ended, waiting up to `limit` for it.
  bool Ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return ended; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool ended = false;
};

// Holds the end of the calling thread (its thread_local objects go last, after its
// function has returned, as the system's rundown of its I/O would).
inline void HoldThisThreadsEnd(std::shared_ptr<ThreadEndHold> hold, std::chrono::milliseconds limit) {
  struct Held {
    std::shared_ptr<ThreadEndHold> hold;
    std::chrono::milliseconds limit{0};
    ~Held() {
      if (!hold) return;
      std::unique_lock lock(hold->mutex);
      hold->changed.wait_for(lock, limit, [this] { return hold->released; });
      hold->ended = true;
      hold->changed.notify_all();
    }
  };
  thread_local Held held;
  if (!held.hold) {
    held.hold = std::move(hold);
    held.limit = limit;
  }
}

class FakeDevice final : public TSerialDevice {
 public:
  // One write as the device takes it: at most TakeAtMost bytes, or none and refused.
  struct WriteStep {
    std::size_t take_at_most = SIZE_MAX;
    bool refuse = false;
    TComErrorInfo error;  // what a refusal tells
  };
  static WriteStep Take(std::size_t count) { return {count, false, {}}; }
  static WriteStep Refuse(TComErrorInfo error = {}) { return {0, true, std::move(error)}; }

  // ---- What the test arranges; any thread.

  // The next waits end at once with these, in order, whatever they were asked for. A
  // result with Gone makes the device gone: it refuses writes from then on.
  void Report(const TDeviceWait& result) {
    std::lock_guard lock(lock_);
    script_.push_back(result);
  }
  // The next `count` waits end at once with nothing, as a wait of the system's that is
  // aborted under it does.
  void EndWaitsForNothing(int count) {
    for (int i = 0; i < count; ++i) Report({});
  }
  // What waits in the input queue; a read gives at most perRead bytes of it, while
  // InputWaiting counts all of it.
  void SetInput(std::string bytes, std::uint32_t per_read = UINT32_MAX) {
    std::lock_guard lock(lock_);
    input_ = std::move(bytes);
    per_read_ = per_read;
  }
  // How the next writes go, one step each; after them, writes go as `then`. A device
  // has room for output (a wait for it ends at once) while its next write would take
  // something or refuse.
  void PlanWrites(std::vector<WriteStep> steps) { PlanWrites(std::move(steps), Take(SIZE_MAX)); }
  void PlanWrites(std::vector<WriteStep> steps, WriteStep then) {
    std::lock_guard lock(lock_);
    plan_.assign(steps.begin(), steps.end());
    after_plan_ = then;
  }
  // A write of the device's own that has not ended (it takes nothing meanwhile); a purge
  // ends it.
  void SetWriteInProgress(bool in_progress) {
    std::lock_guard lock(lock_);
    write_in_progress_ = in_progress;
  }
  // What OutputQueued says: `queued` now, less `drainPerAsk` at each ask (as a line that
  // moves); nullopt when the device does not tell. A purge empties it.
  void SetOutputQueued(std::optional<std::uint32_t> queued, std::uint32_t drain_per_ask = 0) {
    std::lock_guard lock(lock_);
    output_queued_ = queued;
    drain_per_ask_ = drain_per_ask;
  }
  // The rate ApplyLine says the line runs at; the one asked for when not set.
  void SetLineRate(std::uint32_t rate) {
    std::lock_guard lock(lock_);
    line_rate_ = rate;
  }

  // The threads that wait on the device from now on cannot end until the hold is
  // released (or `limit` has passed).
  void HoldThreadEnds(std::shared_ptr<ThreadEndHold> hold, std::chrono::milliseconds limit) {
    std::lock_guard lock(lock_);
    hold_ = std::move(hold);
    hold_limit_ = limit;
  }

  // What a reader of its own may wait on (InputReadiness); none when not set, as on
  // Windows.
  void SetInputReadiness(std::optional<NativeWaitable> readiness) {
    std::lock_guard lock(lock_);
    readiness_ = readiness;
  }

  // What the next Close reports (a driver that kept an operation it was told to end).
  void SetCloseReport(TComErrorInfo report) {
    std::lock_guard lock(lock_);
    close_report_ = std::move(report);
  }

  // ---- What the worker did; any thread.

  std::string Written() const {
    std::lock_guard lock(lock_);
    return written_;
  }
  // The size of what each Write offered.
  std::vector<std::size_t> WriteOffers() const {
    std::lock_guard lock(lock_);
    return offers_;
  }
  // What each wait looked out for.
  std::vector<TWaitFor> Waits() const {
    std::lock_guard lock(lock_);
    return waits_;
  }
  // The calls that the close of the worker makes, in order: "queued" (OutputQueued),
  // "purge", "close".
  std::vector<std::string> CloseCalls() const {
    std::lock_guard lock(lock_);
    return close_calls_;
  }

  // ---- The device.

  TLineApplied ApplyLine(const TLineSettings& line) override {
    std::lock_guard lock(lock_);
    return {line_rate_ ? *line_rate_ : line.Baud, {}};
  }
  void RecommendQueueSizes(std::uint32_t, std::uint32_t) override {}

  TDeviceWait Wait(const WakeUp* wake, TWaitFor what, TDeadline deadline) override {
    {
      std::lock_guard lock(lock_);
      waits_.push_back(what);
      if (hold_) HoldThisThreadsEnd(hold_, hold_limit_);
    }
    for (;;) {
      {
        std::lock_guard lock(lock_);
        if (!script_.empty()) {
          const TDeviceWait result = script_.front();
          script_.pop_front();
          gone_ = gone_ || result.gone;
          return result;
        }
        if (what.output && HasRoom()) {
          TDeviceWait writable;
          writable.writable = true;
          return writable;
        }
      }
      if (wake && wake->IsSignalled()) {
        TDeviceWait woken;
        woken.woken_up = true;
        return woken;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return {};
      // A script the test adds to meanwhile is seen within a millisecond.
      const auto until = deadline - now > std::chrono::milliseconds(1) ? now + std::chrono::milliseconds(1) : deadline;
      if (wake)
        wake->WaitUntil(until);
      else
        std::this_thread::sleep_until(until);
    }
  }

  std::uint32_t InputWaiting() override {
    std::lock_guard lock(lock_);
    return static_cast<std::uint32_t>(input_.size());
  }
  std::uint32_t Read(char* buffer, std::uint32_t count) override {
    std::lock_guard lock(lock_);
    const std::size_t n = std::min<std::size_t>({count, per_read_, input_.size()});
    input_.copy(buffer, n);
    input_.erase(0, n);
    return static_cast<std::uint32_t>(n);
  }

  std::optional<NativeWaitable> InputReadiness() const override {
    std::lock_guard lock(lock_);
    return readiness_;
  }

  TDeviceWrite Write(const char* data, std::size_t size) override {
    std::lock_guard lock(lock_);
    offers_.push_back(size);
    if (gone_) return {0, true, {}};
    if (write_in_progress_) return {};
    const WriteStep step = NextStep();
    if (!plan_.empty()) plan_.pop_front();
    if (step.refuse) return {0, true, step.error};
    const std::size_t taken = std::min(size, step.take_at_most);
    written_.append(data, taken);
    return {taken, false, {}};
  }
  bool WriteInProgress() override {
    std::lock_guard lock(lock_);
    return write_in_progress_;
  }
  std::optional<std::uint32_t> OutputQueued() override {
    std::lock_guard lock(lock_);
    close_calls_.push_back("queued");
    const std::optional<std::uint32_t> now = output_queued_;
    if (output_queued_) *output_queued_ -= std::min(*output_queued_, drain_per_ask_);
    return now;
  }
  void PurgeOutput() override {
    std::lock_guard lock(lock_);
    close_calls_.push_back("purge");
    write_in_progress_ = false;
    if (output_queued_) output_queued_ = 0;
  }
  TComErrorInfo Close() override {
    std::lock_guard lock(lock_);
    close_calls_.push_back("close");
    return std::exchange(close_report_, {});
  }

 private:
  // With lock_ held.
  WriteStep NextStep() const { return plan_.empty() ? after_plan_ : plan_.front(); }
  bool HasRoom() const {
    if (gone_ || write_in_progress_) return false;
    const WriteStep step = NextStep();
    return step.refuse || step.take_at_most > 0;
  }

  mutable std::mutex lock_;
  std::deque<TDeviceWait> script_;
  bool gone_ = false;
  std::string input_;
  std::size_t per_read_ = SIZE_MAX;
  std::deque<WriteStep> plan_;
  WriteStep after_plan_;
  bool write_in_progress_ = false;
  std::optional<std::uint32_t> output_queued_;
  std::uint32_t drain_per_ask_ = 0;
  std::optional<std::uint32_t> line_rate_;
  std::optional<NativeWaitable> readiness_;
  TComErrorInfo close_report_;
  std::shared_ptr<ThreadEndHold> hold_;
  std::chrono::milliseconds hold_limit_{0};

  std::string written_;
  std::vector<std::size_t> offers_;
  std::vector<TWaitFor> waits_;
  std::vector<std::string> close_calls_;
};

}  // namespace zandrel::testing
