// WakeUp on Linux: an eventfd, non-blocking, that poll() reports readable while signalled.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/posix_deadline.h"
#include "base/wake_up.h"

namespace zandrel {
namespace {

int Fd(NativeWaitable native) { return static_cast<int>(native); }

}  // namespace

WakeUp::WakeUp() : native_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (native_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

WakeUp::~WakeUp() { close(Fd(native_)); }

void WakeUp::Signal() {
  const std::uint64_t one = 1;
  // The counter cannot overflow in practice; a failed write leaves it signalled anyway.
  [[maybe_unused]] ssize_t n = write(Fd(native_), &one, sizeof one);
}

void WakeUp::Reset() {
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = read(Fd(native_), &count, sizeof count);
}

bool WakeUp::IsSignalled() const {
  pollfd p{Fd(native_), POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

bool WakeUp::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    const timespec left = TimespecUntil(deadline);
    pollfd p{Fd(native_), POLLIN, 0};
    const int r = ppoll(&p, 1, &left, nullptr);
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

bool IsReadyNow(NativeWaitable other) {
  pollfd p{Fd(other), POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

void WaitForWakeOrReady(const WakeUp& wake, NativeWaitable other, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const timespec left = TimespecUntil(deadline);
    pollfd p[2] = {{Fd(wake.Native()), POLLIN, 0}, {Fd(other), POLLIN, 0}};
    const int r = ppoll(p, 2, &left, nullptr);
    if (r >= 0 || errno != EINTR) return;
  }
}

Signalled WaitForEither(const WakeUp& first, const WakeUp& second) {
  for (;;) {
    pollfd p[2] = {{Fd(first.Native()), POLLIN, 0}, {Fd(second.Native()), POLLIN, 0}};
    const int r = poll(p, 2, -1);
    if (r > 0) return p[0].revents != 0 ? Signalled::First : Signalled::Second;
    // Anything but an interruption means the descriptors are unusable; there is nothing
    // left to wait for.
    if (r < 0 && errno != EINTR) return Signalled::First;
  }
}

}  // namespace zandrel
