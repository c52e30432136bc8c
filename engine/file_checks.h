#pragma once

#include <optional>
#include <string>

namespace zandrel {

// Checks on the files a run reads and writes (the image, the debug copy, the log), made
// before any of them is opened: opening a FIFO or a device can block for good, and a file
// written with truncation or appended to must never be the image being uploaded.

// What `name` is when it exists and is not a regular file (links followed): "a FIFO
// (named pipe), not a regular file", "a directory, not a regular file"...; nothing for a
// regular file or a name that does not lead to a file (the open then says why).
std::optional<std::string> NotARegularFile(const std::string& name);

// The image check's refusal of such a name: "I/O error: cannot open NAME: it is ..."
// (`verb` "open", "create"...); nothing when the name may be opened.
std::optional<std::string> RefuseNonRegularFile(const std::string& name, const std::string& verb = "open");

// The Windows device that a name stands for, by Windows's own rules, in capitals: "COM9"
// for "com9", "COM9.txt", "C:\\logs\\com9 .log" or "\\\\.\\COM9"; "CON", "PRN", "AUX",
// "NUL", "COM0" to "COM9", "LPT0" to "LPT9", "CONIN$", "CONOUT$" in any folder and with any
// extension (trailing blanks and dots do not count), and anything in the device namespace
// ("\\\\.\\" or "\\\\?\\" followed by a name that is not a drive's path). Nothing for a
// name that leads to a file.
std::optional<std::string> WindowsDeviceName(const std::string& name);

// Why the run may not write the file `name` (the --log, --trace or debug copy) for what it
// is: "I/O error: cannot VERB NAME: it is ...". Per platform. On Windows every device
// (the run's own port among them) but NUL is refused; on Linux a serial port or another
// terminal, a directory, a socket, a block device and a FIFO that no one reads from
// (opening it would wait for a reader), while a regular file, a new name, /dev/null and
// such, this program's own standard output or error, and a FIFO with a reader may be
// written. Nothing when it may.
std::optional<std::string> RefuseOutputFile(const std::string& name, const std::string& verb = "open");

// Held while a file the run writes is opened: on Linux, for a FIFO (named pipe), a reader
// of its own, so that the open cannot wait for one should the reader RefuseOutputFile
// found have left just then (the run's writes then fail, and it goes on without the file).
// Nothing on Windows. Per platform.
class OutputOpeningGuard {
 public:
  explicit OutputOpeningGuard(const std::string& name);
  ~OutputOpeningGuard();
  OutputOpeningGuard(const OutputOpeningGuard&) = delete;
  OutputOpeningGuard& operator=(const OutputOpeningGuard&) = delete;

 private:
  int reader_ = -1;
};

// Whether the name leads to the device that takes everything and keeps nothing (NUL on
// Windows, /dev/null on Linux), which any number of a run's files may share. Per platform.
bool IsNullDevice(const std::string& name);

// Whether two names lead to one file: the same device and file number (links followed,
// hard links included) when both exist, otherwise the same absolute path once "." and
// ".." and the links of the existing part are resolved.
bool SameFile(const std::string& first, const std::string& second);

}  // namespace zandrel
