// The window's hand-over waker: a serial worker's call reaches the main thread while a
// modal loop that waits only for messages runs there (a message box's, the file
// dialog's), and without the waker it does not.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/handover.h"
#include "ui/win32_window_handles.h"

namespace zandrel {
namespace {

constexpr UINT kHandOverMessage = WM_APP + 1;

// A plain window whose handler drains the queue and acknowledges, as the main window's.
class Target {
 public:
  explicit Target(HandOverWaker* waker) : waker_(waker) {
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = &Target::Proc;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = "ZandrelWakerTest";
    RegisterClassA(&window_class);
    // Message-only: no display is needed.
    window_ =
        CreateWindowA("ZandrelWakerTest", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleA(nullptr), nullptr);
    SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~Target() { DestroyWindow(window_); }
  HWND Handle() const { return window_; }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Target*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (message == kHandOverMessage && self != nullptr) {
      HandOverQueue::Main().Drain();
      if (self->waker_ != nullptr) self->waker_->Acknowledge();
      return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
  }

  HandOverWaker* waker_;
  HWND window_;
};

// Runs a message-only modal loop (GetMessage, Dispatch) until `done` or the time is up;
// true when `done` came first.
bool ModalLoopUntil(const std::atomic<bool>& done, std::chrono::milliseconds limit) {
  // A timer ends the loop at the limit; nothing else wakes it but the waker's messages.
  const UINT_PTR timer = SetTimer(nullptr, 0, static_cast<UINT>(limit.count()), nullptr);
  MSG msg;
  bool in_time = false;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER && msg.wParam == timer) break;
    DispatchMessageA(&msg);
    if (done) {
      in_time = true;
      break;
    }
  }
  KillTimer(nullptr, timer);
  return in_time;
}

struct Worker {
  std::atomic<bool> ran{false};
  std::thread thread;
  void Start() {
    thread = std::thread([this] { HandOverQueue::Main().Synchronize([this] { ran = true; }); });
  }
  ~Worker() {
    // A call never taken would hold the worker: take it before joining.
    while (!ran) {
      HandOverQueue::Main().Drain();
      Sleep(1);
    }
    thread.join();
  }
};

TEST(HandOverWaker, AWorkersCallRunsInsideAModalLoop) {
  HandOverWaker waker;
  Target target(&waker);
  ASSERT_NE(target.Handle(), nullptr);
  waker.Start(target.Handle(), kHandOverMessage);
  for (int round = 0; round < 3; ++round) {  // one message per batch, batch after batch
    Worker worker;
    worker.Start();
    EXPECT_TRUE(ModalLoopUntil(worker.ran, std::chrono::milliseconds(5000))) << "round " << round;
  }
}

TEST(HandOverWaker, WithoutItTheModalLoopSleepsThrough) {
  Target target(nullptr);
  Worker worker;
  worker.Start();
  EXPECT_FALSE(ModalLoopUntil(worker.ran, std::chrono::milliseconds(500)));
}

}  // namespace
}  // namespace zandrel
