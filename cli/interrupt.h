#pragma once

namespace zandrel::cli {

// Ctrl-C and the requests to end the program, turned into something the main thread can
// look at: the handlers only count, and wake the main thread's hand-over queue, on which
// every wait of the main thread waits (the engine's, a question's); the main thread reads
// the counts whenever it processes messages.
//
// The first Ctrl-C asks the run to stop (as "Cancel" does); a second one, or a request
// to end (a terminal that goes away, a termination request) asks for the program to end
// at once, and the process ends within a second even when the main thread is stuck where
// it does not read the counts. A closed reader of our output never ends the process with
// the port still held.
class Interrupts {
 public:
  // Installs the handlers. Call once, before the port is opened.
  static void Install();
  // Forgets the wake-ups of the requests seen so far, where they are more than the
  // queue's (which its Drain takes back); the counts stay.
  static void Drain();
  // Ctrl-C presses seen so far.
  static int Count();
  // True after a second Ctrl-C or a request to end.
  static bool EndNow();
  // True after a request to end that was not Ctrl-C (a termination request, a terminal
  // gone): the program then ends with 255, after Ctrl-C alone with 130.
  static bool EndRequested();
};

}  // namespace zandrel::cli
