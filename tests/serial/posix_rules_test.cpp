// What the Linux serial layer does without a device: the sysfs walk that finds the port
// list's candidates, and the stop of the helper thread that waits for modem lines.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "serial/posix_port_list.h"
#include "serial/posix_signal_woken_thread.h"

namespace zandrel {
namespace {

namespace fs = std::filesystem;

// A sysfs tty class of our own: only entries with a device link stand for serial hardware,
// and of those not the UART slots whose type is unknown.
TEST(SerialDevicePaths, KeepsEntriesWithADeviceInNaturalOrder) {
  const fs::path root = fs::temp_directory_path() / ("zandrel-tty-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path cls = root / "class" / "tty";
  const fs::path devices = root / "devices";
  fs::create_directories(cls);
  fs::create_directories(devices / "usb1");
  fs::create_directories(devices / "pnp0");
  fs::create_directories(devices / "serial-base");
  // type: serial core's UART kind, "0" for a slot with no UART behind it.
  auto entry = [&](const std::string& name, const char* device, const char* type = nullptr) {
    fs::create_directories(cls / name);
    if (device) fs::create_directory_symlink(devices / device, cls / name / "device");
    if (type) std::ofstream(cls / name / "type") << type << "\n";
  };
  entry("ttyS10", "pnp0");
  entry("ttyUSB0", "usb1");
  entry("ttyS2", "pnp0");
  entry("tty0", nullptr);
  entry("console", nullptr);
  entry("ptmx", nullptr);
  entry("ttyS0", "serial-base", "4");  // a 16550A
  entry("ttyS1", "serial-base", "0");  // empty slots, whatever the driver link says
  entry("ttyS3", "pnp0", "0");

  EXPECT_EQ(SerialDevicePaths(cls.string(), "/devx"),
            (std::vector<std::string>{"/devx/ttyS0", "/devx/ttyS2", "/devx/ttyS10", "/devx/ttyUSB0"}));
  EXPECT_TRUE(SerialDevicePaths((root / "missing").string(), "/dev").empty());
  fs::remove_all(root);
}

// The modem-line helper sits in a call that only a signal ends (here a read of a pipe
// nobody writes to). The program may have set the wake signal to be ignored, or given it
// a handler with SA_RESTART; the stop must end the helper all the same.
TEST(SignalWokenThread, StopEndsTheBlockingCallWhateverThePriorDisposition) {
  struct Prior {
    const char* name;
    void (*handler)(int);
    int flags;
  } priors[] = {{"ignored", SIG_IGN, 0}, {"restarting handler", [](int) {}, SA_RESTART}, {"default", SIG_DFL, 0}};
  for (const auto& prior : priors) {
    SCOPED_TRACE(prior.name);
    struct sigaction sa {
    }, old{};
    sa.sa_handler = prior.handler;
    sa.sa_flags = prior.flags;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(WakeSignal(), &sa, &old), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);

    TSignalWokenThread helper;
    auto calls = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(helper.Start([in = pipeFds[0], calls] {
      ++*calls;
      char byte;
      return read(in, &byte, 1) < 0 && errno == EINTR;
    }));
    // Stop only once the helper is in its call (or about to enter it).
    while (*calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(helper.Stop()) << "left in its call after the time limit";
    // What the step owned (for the modem lines, a duplicate of the port's descriptor
    // that would keep the port locked) is gone with the stop.
    EXPECT_EQ(calls.use_count(), 1);

    // A helper left behind ends here, as its read then sees the end of the pipe.
    close(pipeFds[1]);
    close(pipeFds[0]);
    sigaction(WakeSignal(), &old, nullptr);
  }
}

}  // namespace
}  // namespace zandrel
