#pragma once

// A pseudo-terminal for tests and benchmarks: the program under test opens the slave by its
// path, the test plays the far end on the master. The master does not block; Write and Read
// wait for it with poll.

#include <chrono>
#include <cstddef>
#include <string>

namespace zandrel::testing {

class Pty {
 public:
  // Throws std::runtime_error when the system has no pseudo-terminal to give.
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& SlavePath() const { return slave_; }
  int Master() const { return master_; }
  void CloseMaster();
  // Raw mode for both ends: no echo, no line editing, no translation of any byte.
  void MakeRaw();

  // Writes all of data at the far end; false when it did not go within the time.
  bool Write(const std::string& data, std::chrono::seconds within = std::chrono::seconds(10));
  // Reads at the far end until count bytes came or the time is up.
  std::string Read(std::size_t count, std::chrono::milliseconds within);

 private:
  bool WaitFor(short events, std::chrono::steady_clock::time_point deadline);

  int master_ = -1;
  std::string slave_;
};

}  // namespace zandrel::testing
