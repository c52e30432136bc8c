#pragma once

#include <fstream>
#include <string>

namespace zandrel::cli {

// The --log file: every line of a run, each behind the local time it was written at
// ("2024-05-01 14:03:07.125  "), whatever the diagnostic level. Appends to what the file
// holds, so runs follow one another.
class RunLog {
 public:
  // Opens `path` for appending; Ok() says whether that worked.
  explicit RunLog(const std::string& path);

  bool Ok() const { return out_.good(); }
  // Why the open failed, in the system's words; empty when it did not say.
  const std::string& OpenError() const { return open_error_; }
  const std::string& Path() const { return path_; }
  // One line per line of `text` (a text with line breaks gives several), each stamped.
  // The first write that fails is told once on standard error; the run goes on without
  // its log.
  void Write(const std::string& text);

 private:
  std::string path_;
  std::ofstream out_;
  bool failure_told_ = false;
  std::string open_error_;
};

// The local time now, as the log stamps it.
std::string LogTimeStamp();

}  // namespace zandrel::cli
