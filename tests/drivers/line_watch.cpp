// Opens a port through the program's own serial component, as an upload opens it
// (115200 8N1, DTR and RTS low), and prints every modem-line change the component
// reports for SECONDS, one a line with the seconds since the open, after a line "open"
// once the port is open:
//   line-watch PORT SECONDS   ->   "0.000 open", "0.812 cts on", "1.503 dcd off", ...
// Built for the driver tests' guest, where an emulated chip changes its lines. Exit
// code 1 when the port cannot be opened.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/handover.h"
#include "serial/com_port.h"

int main(int argc, char** argv) {
  using namespace zandrel;
  if (argc != 3) {
    std::fprintf(stderr, "usage: line-watch PORT SECONDS\n");
    return 2;
  }
  const auto opened = std::chrono::steady_clock::now();
  auto report = [&](const char* line) {
    return [line, opened](bool on) {
      const std::chrono::duration<double> since = std::chrono::steady_clock::now() - opened;
      std::printf("%.3f %s %s\n", since.count(), line, on ? "on" : "off");
      std::fflush(stdout);
    };
  };
  TComPort port;
  port.Port = argv[1];
  port.Baud = 115200;
  port.ReceiveMode = rmRAW;
  port.ReceiveCallBack = [](const ByteString&) {};
  port.OnCTSChanged = report("cts");
  port.OnDSRChanged = report("dsr");
  port.OnRLSDChanged = report("dcd");
  port.OnRingChanged = report("ring");
  try {
    port.Open();
  } catch (const EComError& error) {
    std::fprintf(stderr, "line-watch: %s\n", error.what());
    return 1;
  }
  std::printf("%.3f open\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count());
  std::fflush(stdout);
  const auto end = opened + std::chrono::milliseconds(static_cast<long>(std::atof(argv[2]) * 1000));
  while (std::chrono::steady_clock::now() < end) {
    HandOverQueue::Main().WaitUntil(end);
    HandOverQueue::Main().Drain();
  }
  port.Close();
  return 0;
}
