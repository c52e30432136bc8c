#pragma once

#include <chrono>
#include <cstdint>

namespace zandrel {

// The system object behind a WakeUp that an event loop can wait on: a descriptor on
// POSIX, a HANDLE on Windows. Only per-platform files look inside.
using NativeWaitable = std::intptr_t;

// Wakes one thread from another: Signal() leaves it signalled until Reset(), and waits on
// it return while it is signalled. An eventfd on Linux, an event object on Windows.
class WakeUp {
 public:
  WakeUp();  // throws std::system_error when the system has none left to give
  ~WakeUp();
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;

  // Any thread.
  void Signal();
  // Any thread: back to not signalled.
  void Reset();
  // Any thread: whether it is signalled now, without waiting.
  bool IsSignalled() const;
  // Blocks until it is signalled (true) or the deadline passes (false); leaves it
  // signalled.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  NativeWaitable Native() const { return native_; }

 private:
  NativeWaitable native_;
};

// Blocks without a time limit until `first` or `second` is signalled; tells which, the
// first when both are.
enum class Signalled { First, Second };
Signalled WaitForEither(const WakeUp& first, const WakeUp& second);

// Whether `other` (a descriptor on POSIX, a handle on Windows) is ready to read now (on
// POSIX also hung up), without waiting.
bool IsReadyNow(NativeWaitable other);

// Blocks until `wake` is signalled, `other` (a descriptor on POSIX, a handle on Windows)
// is ready to read, or the deadline passes.
void WaitForWakeOrReady(const WakeUp& wake, NativeWaitable other, std::chrono::steady_clock::time_point deadline);

}  // namespace zandrel
