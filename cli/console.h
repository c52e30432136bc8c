#pragma once

#include <chrono>
#include <optional>

namespace zandrel::cli {

// The process's standard streams.
enum class StandardStream { Input, Output, Error };

// Whether the stream is connected to a terminal (a console) rather than a file or a pipe.
bool IsTerminal(StandardStream stream);

// How the progress bar can be drawn on standard error: not at all (no terminal), as one
// line redrawn in place (a terminal that takes escape sequences), or as plain lines.
enum class ProgressStyle { None, InPlace, Lines };

// Readies the console for the program's output (UTF-8 text, and on Windows escape
// sequences where the console takes them) and tells how the progress bar can be drawn.
// Call once, before any output.
ProgressStyle PrepareConsole();

// The width in columns of the terminal on standard error; 0 when standard error is not a
// terminal or the terminal does not say.
int TerminalColumns();

// True once after the terminal changed its size (watched once Interrupts::Install() ran;
// the change also wakes a console wait), so that a line drawn in place is drawn again.
bool TakeTerminalResized();

// What a console wait watches besides the main thread's hand-over queue and the
// interrupts (once Interrupts::Install() ran).
enum class Watch { Events, EventsAndInput };

// What ended a console wait.
enum class Woken { InputReady, Other };

// Blocks until a call is queued on the main thread's hand-over queue, an interrupt
// arrives, standard input has a byte or its end to read (EventsAndInput only), or the
// deadline passes; without a deadline it waits as long as it takes. Says InputReady
// whenever standard input is ready, whatever else arrived with it. May return early with
// nothing arrived; never returns much after the deadline. Processes nothing.
Woken WaitForEvents(Watch watch, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// What a read of one byte of standard input got.
enum class InputRead {
  Byte,         // a byte
  Ended,        // the end of the input, or an error that ends it
  Interrupted,  // nothing yet: an interrupt came first; wait and read again
};

// Reads one byte of standard input into `byte`; blocks until there is one.
InputRead ReadInputByte(char& byte);

}  // namespace zandrel::cli
