#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/wake_up.h"

namespace zandrel {

// Runs calls from worker threads on the main thread.
//
// A worker calls Synchronize(fn): the call is queued and the worker blocks until the
// main thread has run it. The main thread runs queued calls whenever it pumps its
// messages (Drain), and also while it waits for a worker to end (DrainUntil), so a
// worker blocked in a hand-over never deadlocks against the thread that stops it.
//
// Ready() is signalled while calls are queued; front ends wait on it in their event
// loops (poll, QSocketNotifier, WaitForMultipleObjects) to wake the main thread at once.
class HandOverQueue {
 public:
  HandOverQueue() = default;
  HandOverQueue(const HandOverQueue&) = delete;
  HandOverQueue& operator=(const HandOverQueue&) = delete;

  // The queue of the thread that talks to the serial ports: the main thread of the
  // command line, the exchange's own thread in the windows (whose window thread never
  // drains it).
  static HandOverQueue& Main();

  // Worker side: runs fn on the main thread and returns once it has run there.
  // An exception thrown by fn is caught on the main thread and swallowed.
  void Synchronize(const std::function<void()>& fn);

  // Main-thread side: runs every queued call, in order. Returns how many ran.
  // Calls queued while draining (by nested pumps, say) are run too.
  std::size_t Drain();

  // Main-thread side: blocks until a call is queued or the deadline passes, without
  // running anything. Returns true when a call is queued.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  // Main-thread side: drains the queue until `ended` is signalled (for example by a
  // worker as its last step). Blocks without a time limit.
  void DrainUntil(const WakeUp& ended);

  // Any thread: wakes a WaitUntil without queuing a call (a stop request, say); the next
  // Drain takes the signal back.
  void Wake();
  // The same from a POSIX signal handler, which must take no lock: a write to an eventfd
  // and a lock-free store. A Drain running meanwhile may leave the signal to the next
  // Drain (one early wake).
  void WakeFromSignalHandler() {
    ready_.Signal();
    signalled_.store(true);
  }

  // Signalled while calls are queued, or after Wake until the next Drain.
  const WakeUp& Ready() const { return ready_; }

 private:
  struct Item {
    const std::function<void()>* fn;
    bool done = false;
  };

  WakeUp ready_;
  // Set with each signal of ready_ (under mutex_, but for WakeFromSignalHandler), so
  // that a Drain with nothing signalled (most of them: the engine drains at every pass)
  // makes no system call to take back a signal that is not there.
  std::atomic<bool> signalled_{false};
  std::mutex mutex_;
  std::condition_variable done_cv_;
  std::deque<Item*> items_;
};

}  // namespace zandrel
