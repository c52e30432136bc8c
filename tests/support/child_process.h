#pragma once

// Programs run as child processes, their output collected through pipes or a
// pseudo-terminal.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zandrel::testing {

// How a child's standard input and standard error are connected.
enum class Stream {
  Null,      // stdin from /dev/null
  Pipe,      // stderr into a pipe we read
  Terminal,  // a pseudo-terminal: stdin reads what we write to it, stderr is read from it
};

struct Finished {
  int exit_code = -1;  // -1 when killed by a signal or after the time limit
  bool timed_out = false;
  std::string out;
  std::string err;
};

// A program of ours run to its end, with its standard output (and error) collected.
class Child {
 public:
  // A pseudo-terminal is `columns` wide.
  Child(const std::vector<std::string>& argv, Stream stdin_kind = Stream::Null, Stream stderr_kind = Stream::Pipe,
        int columns = 80);
  ~Child();  // kills a child that still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // Writes to the child's terminal (Stream::Terminal stdin only).
  void Type(const std::string& text);
  // Collects output until standard output holds `text`; false at the end of the output
  // or after `limit`.
  bool WaitForOut(const std::string& text, std::chrono::seconds limit);
  // The same for standard error.
  bool WaitForErr(const std::string& text, std::chrono::seconds limit);
  // Standard error as collected so far.
  const std::string& ErrSoFar() const { return result_.err; }
  // Makes the pseudo-terminal `columns` wide and tells the child, as a terminal window
  // that is resized does.
  void Resize(int columns);
  // Collects the rest of the output and waits for the exit; kills the child after
  // `limit`.
  Finished Finish(std::chrono::seconds limit = std::chrono::seconds(120));

 private:
  void Collect(std::chrono::steady_clock::time_point deadline, const std::string* until, bool in_err = false);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int terminal_fd_ = -1;  // the pty's master side
  bool err_on_terminal_ = false;
  Finished result_;
};

// Runs a program to its end with stdin from /dev/null.
Finished Run(const std::vector<std::string>& argv);

}  // namespace zandrel::testing
