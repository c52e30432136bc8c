#include "serial/posix_signal_woken_thread.h"

#include <signal.h>
#include <time.h>

#include <atomic>

namespace zandrel {

int WakeSignal() { return SIGRTMIN + 3; }

struct TSignalWokenThread::State {
  std::atomic<bool> stop{false};
  std::function<bool()> step;
};

namespace {

// An empty handler without SA_RESTART: the signal only ends the blocking call. Installed
// anew at each start, as an ignored disposition (inherited through exec) or a handler
// with SA_RESTART would leave the helper in its call for good.
void InstallWakeHandler() {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(WakeSignal(), &sa, nullptr);
}

}  // namespace

TSignalWokenThread::TSignalWokenThread() = default;

TSignalWokenThread::~TSignalWokenThread() { Stop(); }

bool TSignalWokenThread::Start(std::function<bool()> step) {
  if (running_) return false;
  InstallWakeHandler();
  state_ = std::make_shared<State>();
  state_->step = std::move(step);
  // The thread holds its own reference: a detached thread may outlive this object.
  auto* own = new std::shared_ptr<State>(state_);
  auto body = [](void* arg) -> void* {
    std::shared_ptr<State> state = std::move(*static_cast<std::shared_ptr<State>*>(arg));
    delete static_cast<std::shared_ptr<State>*>(arg);
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, WakeSignal());
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    while (!state->stop && state->step()) {
    }
    return nullptr;
  };
  running_ = pthread_create(&FThread, nullptr, body, own) == 0;
  if (!running_) {
    delete own;
    state_.reset();
  }
  return running_;
}

bool TSignalWokenThread::Stop(std::chrono::milliseconds limit) {
  if (!running_) return true;
  running_ = false;
  state_->stop = true;
  // What Step owns goes with the last reference: here once the thread has ended, or with
  // a thread left behind when it ends.
  const std::shared_ptr<State> state = std::move(state_);
  const auto end = std::chrono::steady_clock::now() + limit;
  // The signal may come just before the thread enters its call; repeat it until the
  // thread has ended.
  for (;;) {
    pthread_kill(FThread, WakeSignal());
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 20'000'000;
    if (until.tv_nsec >= 1'000'000'000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1'000'000'000;
    }
    if (pthread_timedjoin_np(FThread, nullptr, &until) == 0) return true;
    if (std::chrono::steady_clock::now() >= end) break;
  }
  pthread_detach(FThread);
  return false;
}

}  // namespace zandrel
