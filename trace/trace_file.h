#pragma once

// The trace file: what a run of the program said and heard on the serial line, byte by
// byte, with the time of each piece. One record a line, so that a run that dies leaves
// every line written before it, and a script can read it with a split on blanks:
//
//   zandrel-trace 1                  first line: the format and its version
//   # ...                            a comment, ignored
//   run upload                       what ran: upload or cable-test
//   program zandrel-cli 1.0.1        further facts about the run, one word then text:
//   port /dev/ttyUSB0                  program, port, image, speed, started
//   0 open                           then timed lines: microseconds since the port was
//   5230 rx 02                         opened, a kind, its fields. rx: bytes received,
//   5262 tx 06                         tx: bytes handed to the port, in hexadecimal
//   2004781 lost Input/output error  the port stopped working (the system's text)
//   2004790 error Error location 9.  Error waiting for 2
//   2004795 end fatal 9              how the run ended: finished, port-not-opened,
//   2004801 close                      image-rejected, image-unreadable, cancelled
//   2004810 exit 9                     [LOCATION] or fatal LOCATION; then the exit code
//
// Times never go backwards. Lines before the port opened carry time 0.

#include <cstdint>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zandrel::trace {

inline constexpr const char* kMagic = "zandrel-trace";
inline constexpr int kVersion = 1;

enum class Kind { Open, Sent, Received, Lost, Error, End, Close, Exit };

// The word a kind has in the file: open, tx, rx, lost, error, end, close, exit.
const char* KindWord(Kind kind);

struct Record {
  std::int64_t micros = 0;  // since the port was opened
  Kind kind = Kind::Open;
  std::string bytes;  // tx, rx
  std::string text;   // lost, error: the text; end: the result word
  int number = 0;     // end fatal: the location; exit: the code
  int line = 0;       // where it stood in the file (1 for the first line)
};

struct Trace {
  std::string run;  // "upload" or "cable-test"
  std::string program, port, image, speed, started;
  std::vector<Record> records;

  // The first record of that kind, if any.
  const Record* Find(Kind kind) const;
};

// A trace that cannot be read: what is wrong and on which line.
class TraceError : public std::runtime_error {
 public:
  TraceError(int line, const std::string& what)
      : std::runtime_error("line " + std::to_string(line) + ": " + what), line_(line) {}
  int Line() const { return line_; }

 private:
  int line_;
};

// Reads a whole trace. A last line without its newline (the run was killed while it was
// written) is dropped when it does not parse; everything before it stands. Throws
// TraceError for anything else that is not as above.
Trace ParseTrace(std::istream& in);
// The same from a file; throws TraceError (line 0) when it cannot be opened.
Trace ReadTrace(const std::string& path);

// The text of one timed line, newline included.
std::string FormatRecord(const Record& record);
// The lines before the first timed one.
std::string FormatHead(const Trace& head);

// Two hexadecimal digits a byte, separated by blanks.
std::string HexBytes(const std::string& bytes);

}  // namespace zandrel::trace
