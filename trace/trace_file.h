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
#include <memory>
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

// The latest time a trace may hold (about 31 years), so that every sum of times and
// time-outs a reader makes stays far inside 64 bits, std::chrono's nanoseconds included.
inline constexpr std::int64_t kLatestMicros = 1'000'000'000'000'000;
// The longest line a trace may have: far more than any record the program writes (its
// longest are a read of the port's input, a few thousand bytes at most, or a system's
// error text), so that a file that is not a trace cannot make a reader hold it whole.
inline constexpr std::size_t kLongestLine = 64 * 1024;

// A trace that cannot be read: what is wrong and on which line (0: the file as a whole,
// which cannot be opened or is not a file to read).
class TraceError : public std::runtime_error {
 public:
  TraceError(int line, const std::string& what)
      : std::runtime_error(line > 0 ? "line " + std::to_string(line) + ": " + what : what), line_(line) {}
  int Line() const { return line_; }

 private:
  int line_;
};

// Reads a trace as a stream, one record at a time, holding no more than the line it
// reads. A last line without its newline (the run was killed while it was written) is
// dropped when it does not parse; everything before it stands. Throws TraceError for
// anything else that is not as above.
class TraceReader {
 public:
  // Reads the head, up to the first timed line.
  explicit TraceReader(std::istream& in);

  // The facts of the head; its records stay empty.
  const Trace& Head() const { return head_; }
  // The next timed record; false after the last one.
  bool Next(Record& record);

 private:
  bool ReadLine();
  // Reads lines until one is a record for Next (pending_), or the end.
  void Advance();

  std::istream& in_;
  Trace head_;
  std::string text_;
  int line_ = 0;
  bool complete_ = false;  // the line read ended in its newline
  bool timed_ = false;     // a timed line has been read
  bool pending_ = false;
  Record record_;
  std::int64_t previous_ = 0;
};

// Reads a whole trace into memory (see TraceReader).
Trace ParseTrace(std::istream& in);
// The same from a file (see OpenTrace).
Trace ReadTrace(const std::string& path);

// Opens a trace file to read: a regular file or a pipe. Anything else (a folder, a
// device) and a file that cannot be opened throw TraceError (line 0) with the reason.
std::unique_ptr<std::istream> OpenTrace(const std::string& path);

// A word of a trace as an error quotes it: cut short when long.
std::string Quoted(const std::string& word);

// The text of one timed line, newline included.
std::string FormatRecord(const Record& record);
// The lines before the first timed one.
std::string FormatHead(const Trace& head);

// Two hexadecimal digits a byte, separated by blanks.
std::string HexBytes(const std::string& bytes);

}  // namespace zandrel::trace
