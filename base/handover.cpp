#include "base/handover.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace zandrel {

HandOverQueue::HandOverQueue() : event_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (event_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

HandOverQueue::~HandOverQueue() { close(event_fd_); }

HandOverQueue& HandOverQueue::Main() {
  static HandOverQueue queue;
  return queue;
}

void HandOverQueue::Synchronize(const std::function<void()>& fn) {
  Item item{&fn};
  std::unique_lock lock(mutex_);
  items_.push_back(&item);
  const std::uint64_t one = 1;
  // The counter cannot overflow in practice; a failed write would only delay the wake-up.
  [[maybe_unused]] ssize_t n = write(event_fd_, &one, sizeof one);
  done_cv_.wait(lock, [&] { return item.done; });
}

std::size_t HandOverQueue::Drain() {
  // Reset the wake-up first: a call queued after this point sets it again.
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = read(event_fd_, &count, sizeof count);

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
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left < std::chrono::steady_clock::duration::zero()) left = {};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd pfd{event_fd_, POLLIN, 0};
    int r = ppoll(&pfd, 1, &ts, nullptr);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

void HandOverQueue::DrainUntilReadable(int fd) {
  for (;;) {
    Drain();
    pollfd pfds[2] = {{fd, POLLIN, 0}, {event_fd_, POLLIN, 0}};
    int r = poll(pfds, 2, -1);
    if (r < 0 && errno != EINTR) return;
    if (r > 0 && (pfds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) {
      Drain();
      return;
    }
  }
}

}  // namespace zandrel
