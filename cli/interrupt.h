#pragma once

namespace zandrel::cli {

// Ctrl-C and the signals that end the program, turned into something the main thread
// can poll: the handlers only count and write one byte into a pipe, and the main thread
// looks at the counts whenever it processes messages.
//
// The first SIGINT asks the run to stop (as "Cancel" does); a second SIGINT, a SIGTERM
// or a SIGHUP asks for the program to end at once, and the process ends within a second
// even when the main thread is stuck where it does not look at the counts. SIGPIPE is
// ignored, so a closed reader of our output never kills us with the port still held.
class Interrupts {
 public:
  // Installs the handlers. Call once, before the port is opened.
  static void Install();
  // Readable after a signal arrived; empty it with Drain().
  static int Fd();
  // Empties the pipe.
  static void Drain();
  // SIGINTs seen so far.
  static int Count();
  // True after a second SIGINT, a SIGTERM or a SIGHUP.
  static bool EndNow();
};

}  // namespace zandrel::cli
