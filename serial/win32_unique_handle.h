#pragma once

// One owner per kernel handle of the Windows serial layer: the device and the events of
// its overlapped records.

#include <windows.h>

#include <memory>
#include <type_traits>

namespace zandrel {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Holds a handle, null or INVALID_HANDLE_VALUE meaning none (CreateFile and CreateEvent
// disagree on which one a failure gives).
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) { Reset(h); }

  void Reset(HANDLE h = nullptr) { owned_.reset(h == INVALID_HANDLE_VALUE ? nullptr : h); }
  HANDLE Get() const { return owned_.get(); }
  explicit operator bool() const { return owned_ != nullptr; }

 private:
  std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser> owned_;
};

}  // namespace zandrel
