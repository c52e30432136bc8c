// WakeUp on Windows: a manual-reset event object, which stays signalled until reset just
// as the eventfd does on Linux.

#include <windows.h>

#include <chrono>
#include <system_error>

#include "base/wake_up.h"

namespace zandrel {
namespace {

HANDLE Handle(NativeWaitable native) { return reinterpret_cast<HANDLE>(native); }

// Milliseconds to the deadline, rounded up so that a wait never ends early on that
// account; 0 once it has passed.
DWORD MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace

WakeUp::WakeUp() : native_(reinterpret_cast<NativeWaitable>(CreateEventW(nullptr, TRUE, FALSE, nullptr))) {
  if (native_ == 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateEvent");
}

WakeUp::~WakeUp() { CloseHandle(Handle(native_)); }

void WakeUp::Signal() { SetEvent(Handle(native_)); }

void WakeUp::Reset() { ResetEvent(Handle(native_)); }

bool WakeUp::IsSignalled() const { return WaitForSingleObject(Handle(native_), 0) == WAIT_OBJECT_0; }

bool WakeUp::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    const DWORD ms = MillisecondsUntil(deadline);
    const DWORD r = WaitForSingleObject(Handle(native_), ms);
    if (r == WAIT_OBJECT_0) return true;
    if (r != WAIT_TIMEOUT) return false;
    // The system's timer may end a wait a tick early: wait out what is left.
    if (ms == 0 || std::chrono::steady_clock::now() >= deadline) return false;
  }
}

bool IsReadyNow(NativeWaitable other) { return WaitForSingleObject(Handle(other), 0) == WAIT_OBJECT_0; }

void WaitForWakeOrReady(const WakeUp& wake, NativeWaitable other, std::chrono::steady_clock::time_point deadline) {
  const HANDLE handles[2] = {Handle(wake.Native()), Handle(other)};
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  WaitForMultipleObjects(2, handles, FALSE, left.count() > 0 ? static_cast<DWORD>(left.count()) : 0);
}

Signalled WaitForEither(const WakeUp& first, const WakeUp& second) {
  const HANDLE handles[2] = {Handle(first.Native()), Handle(second.Native())};
  // With both signalled, WaitForMultipleObjects names the lower index: the first.
  const DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  // A failed wait means the handles are unusable; there is nothing left to wait for.
  return r == WAIT_OBJECT_0 + 1 ? Signalled::Second : Signalled::First;
}

}  // namespace zandrel
