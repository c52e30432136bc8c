#pragma once

// A helper thread that spends its time in one blocking system call with no way out but a
// signal (TIOCMIWAIT, the wait for a modem-line change). Stop ends it with a real-time
// signal that the serial layer keeps for itself.

#include <pthread.h>

#include <chrono>
#include <functional>
#include <memory>

namespace zandrel {

// The signal Stop sends. Its handler is the serial layer's: Start installs an empty one
// without SA_RESTART each time, whatever the program set before, so that the blocking
// call returns EINTR.
int WakeSignal();

class TSignalWokenThread {
 public:
  TSignalWokenThread();
  ~TSignalWokenThread();  // stops a thread that still runs
  TSignalWokenThread(const TSignalWokenThread&) = delete;
  TSignalWokenThread& operator=(const TSignalWokenThread&) = delete;

  // Runs Step again and again until Stop, or until Step returns false. Step makes the
  // blocking call once and says whether to go on (true after EINTR); the stop request is
  // looked at before each call. Step may outlive this object (see Stop), so it must own
  // what it uses. False when no thread could be started.
  bool Start(std::function<bool()> step);

  // Asks the thread to end and signals it until it has, for at most Limit. A thread that
  // still has not ended then is detached and left to end whenever its call returns, so
  // that the caller does not hang. True when the thread ended (or never ran).
  bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(1));

 private:
  struct State;
  std::shared_ptr<State> state_;
  pthread_t FThread{};
  bool running_ = false;
};

}  // namespace zandrel
