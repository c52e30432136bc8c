// Time from a byte written at the master of a pty to its arrival in ReceiveCallBack, while
// the main thread waits for the hand-over queue's wake-up and drains it, as a front end's
// event loop does. One byte at a time: the protocol waits for an answer after each.
//
// Usage: serial_latency_bench [bytes]   (default 20000)

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/handover.h"
#include "serial/com_port.h"
#include "tests/support/pty.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::max(1L, std::atol(argv[1])) : 20000;

  zandrel::testing::Pty pty;
  const int master = pty.Master();

  zandrel::TComPort port;
  port.Port = pty.SlavePath();
  port.Baud = 115200;
  port.ReceiveMode = zandrel::rmRAW;
  long arrived = 0;
  Clock::time_point arrival;
  port.ReceiveCallBack = [&](const zandrel::ByteString& data) {
    arrival = Clock::now();
    arrived += static_cast<long>(data.size());
  };
  try {
    port.Open();
  } catch (const zandrel::EComError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  auto& queue = zandrel::HandOverQueue::Main();
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    const char byte = static_cast<char>(i);
    const long want = arrived + 1;
    const auto sent = Clock::now();
    if (write(master, &byte, 1) != 1) {
      std::perror("write");
      return 1;
    }
    while (arrived < want) {
      if (!queue.WaitUntil(Clock::now() + std::chrono::seconds(5))) {
        std::fprintf(stderr, "byte %ld did not arrive within 5 s\n", i);
        return 1;
      }
      queue.Drain();
    }
    micros.push_back(std::chrono::duration<double, std::micro>(arrival - sent).count());
  }
  port.Close();

  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("pty byte -> ReceiveCallBack, %zu bytes one at a time\n", micros.size());
  std::printf("  min %8.1f us\n  p50 %8.1f us   (goal <= 50 us)\n  p90 %8.1f us\n", at(0.0), at(0.5), at(0.9));
  std::printf("  p99 %8.1f us\n  max %8.1f us\n", at(0.99), at(1.0));
  return 0;
}
