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
    std::size_t TakeAtMost = SIZE_MAX;
    bool Refuse = false;
    TComErrorInfo Error;  // what a refusal tells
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
  void SetInput(std::string bytes, std::uint32_t perRead = UINT32_MAX) {
    std::lock_guard lock(lock_);
    input_ = std::move(bytes);
    perRead_ = perRead;
  }
  // How the next writes go, one step each; after them, writes go as `then`. A device
  // has room for output (a wait for it ends at once) while its next write would take
  // something or refuse.
  void PlanWrites(std::vector<WriteStep> steps) { PlanWrites(std::move(steps), Take(SIZE_MAX)); }
  void PlanWrites(std::vector<WriteStep> steps, WriteStep then) {
    std::lock_guard lock(lock_);
    plan_.assign(steps.begin(), steps.end());
    afterPlan_ = then;
  }
  // A write of the device's own that has not ended (it takes nothing meanwhile); a purge
  // ends it.
  void SetWriteInProgress(bool inProgress) {
    std::lock_guard lock(lock_);
    writeInProgress_ = inProgress;
  }
  // What OutputQueued says: `queued` now, less `drainPerAsk` at each ask (as a line that
  // moves); nullopt when the device does not tell. A purge empties it.
  void SetOutputQueued(std::optional<std::uint32_t> queued, std::uint32_t drainPerAsk = 0) {
    std::lock_guard lock(lock_);
    outputQueued_ = queued;
    drainPerAsk_ = drainPerAsk;
  }
  // The rate ApplyLine says the line runs at; the one asked for when not set.
  void SetLineRate(std::uint32_t rate) {
    std::lock_guard lock(lock_);
    lineRate_ = rate;
  }

  // The threads that wait on the device from now on cannot end until the hold is
  // released (or `limit` has passed).
  void HoldThreadEnds(std::shared_ptr<ThreadEndHold> hold, std::chrono::milliseconds limit) {
    std::lock_guard lock(lock_);
    hold_ = std::move(hold);
    holdLimit_ = limit;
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
    closeReport_ = std::move(report);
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
    return closeCalls_;
  }

  // ---- The device.

  TLineApplied ApplyLine(const TLineSettings& line) override {
    std::lock_guard lock(lock_);
    return {lineRate_ ? *lineRate_ : line.Baud, {}};
  }
  void RecommendQueueSizes(std::uint32_t, std::uint32_t) override {}

  TDeviceWait Wait(const WakeUp* wake, TWaitFor what, TDeadline deadline) override {
    {
      std::lock_guard lock(lock_);
      waits_.push_back(what);
      if (hold_) HoldThisThreadsEnd(hold_, holdLimit_);
    }
    for (;;) {
      {
        std::lock_guard lock(lock_);
        if (!script_.empty()) {
          const TDeviceWait result = script_.front();
          script_.pop_front();
          gone_ = gone_ || result.Gone;
          return result;
        }
        if (what.Output && HasRoom()) {
          TDeviceWait writable;
          writable.Writable = true;
          return writable;
        }
      }
      if (wake && wake->IsSignalled()) {
        TDeviceWait woken;
        woken.WokenUp = true;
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
    const std::size_t n = std::min<std::size_t>({count, perRead_, input_.size()});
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
    if (writeInProgress_) return {};
    const WriteStep step = NextStep();
    if (!plan_.empty()) plan_.pop_front();
    if (step.Refuse) return {0, true, step.Error};
    const std::size_t taken = std::min(size, step.TakeAtMost);
    written_.append(data, taken);
    return {taken, false, {}};
  }
  bool WriteInProgress() override {
    std::lock_guard lock(lock_);
    return writeInProgress_;
  }
  std::optional<std::uint32_t> OutputQueued() override {
    std::lock_guard lock(lock_);
    closeCalls_.push_back("queued");
    const std::optional<std::uint32_t> now = outputQueued_;
    if (outputQueued_) *outputQueued_ -= std::min(*outputQueued_, drainPerAsk_);
    return now;
  }
  void PurgeOutput() override {
    std::lock_guard lock(lock_);
    closeCalls_.push_back("purge");
    writeInProgress_ = false;
    if (outputQueued_) outputQueued_ = 0;
  }
  TComErrorInfo Close() override {
    std::lock_guard lock(lock_);
    closeCalls_.push_back("close");
    return std::exchange(closeReport_, {});
  }

 private:
  // With lock_ held.
  WriteStep NextStep() const { return plan_.empty() ? afterPlan_ : plan_.front(); }
  bool HasRoom() const {
    if (gone_ || writeInProgress_) return false;
    const WriteStep step = NextStep();
    return step.Refuse || step.TakeAtMost > 0;
  }

  mutable std::mutex lock_;
  std::deque<TDeviceWait> script_;
  bool gone_ = false;
  std::string input_;
  std::size_t perRead_ = SIZE_MAX;
  std::deque<WriteStep> plan_;
  WriteStep afterPlan_;
  bool writeInProgress_ = false;
  std::optional<std::uint32_t> outputQueued_;
  std::uint32_t drainPerAsk_ = 0;
  std::optional<std::uint32_t> lineRate_;
  std::optional<NativeWaitable> readiness_;
  TComErrorInfo closeReport_;
  std::shared_ptr<ThreadEndHold> hold_;
  std::chrono::milliseconds holdLimit_{0};

  std::string written_;
  std::vector<std::size_t> offers_;
  std::vector<TWaitFor> waits_;
  std::vector<std::string> closeCalls_;
};

}  // namespace zandrel::testing
