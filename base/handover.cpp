#include "base/handover.h"

namespace zandrel {

HandOverQueue& HandOverQueue::Main() {
  static HandOverQueue queue;
  return queue;
}

void HandOverQueue::Synchronize(const std::function<void()>& fn) {
  Item item{&fn};
  std::unique_lock lock(mutex_);
  items_.push_back(&item);
  ready_.Signal();
  signalled_ = true;
  done_cv_.wait(lock, [&] { return item.done; });
}

void HandOverQueue::Wake() {
  std::lock_guard lock(mutex_);
  ready_.Signal();
  signalled_ = true;
}

std::size_t HandOverQueue::Drain() {
  // Reset the wake-up first: a call queued after this point signals it again. Under the
  // lock, so that no call is queued between the look at the flag and the reset.
  {
    std::lock_guard lock(mutex_);
    if (signalled_.exchange(false)) ready_.Reset();
  }

  std::size_t ran = 0;
  for (;;) {
    Item* item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) break;
      item = items_.front();
      items_.pop_front();
    }
    try {
      (*item->fn)();
    } catch (...) {
      // A hand-over has no one to report to; the worker must still be released.
    }
    {
      std::lock_guard lock(mutex_);
      item->done = true;
    }
    done_cv_.notify_all();
    ++ran;
  }
  return ran;
}

bool HandOverQueue::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  return ready_.WaitUntil(deadline);
}

void HandOverQueue::DrainUntil(const WakeUp& ended) {
  for (;;) {
    Drain();
    if (WaitForEither(ended, ready_) == Signalled::First) {
      Drain();
      return;
    }
  }
}

}  // namespace zandrel
