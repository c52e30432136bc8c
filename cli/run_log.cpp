#include "cli/run_log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/printable.h"
#include "base/utf8_path.h"
#include "cli/text.h"

namespace zandrel::cli {

RunLog::RunLog(const std::string& path) : path_(path) {
  errno = 0;
  out_.open(Utf8Path(path), std::ios::app);
  if (!out_ && errno != 0) open_error_ = std::strerror(errno);
}

void RunLog::Write(const std::string& text) {
  if (!out_) return;
  errno = 0;
  const std::string stamp = LogTimeStamp() + "  ";
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find('\n', at);
    out_ << stamp
         << Printable(std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at))
         << '\n';
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // Flushed line by line: a run that is ended at once still leaves its lines behind.
  out_.flush();
  if (!out_ && !failure_told_) {
    failure_told_ = true;
    const int error = errno;
    std::fprintf(stderr, "%scannot write the log file %s%s%s; the run goes on without it.\n", kErrorPrefix,
                 Printable(path_).c_str(), error != 0 ? ": " : "", error != 0 ? std::strerror(error) : "");
  }
}

std::string LogTimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // Only the main thread writes the log, so the shared result of localtime is safe here.
  const std::tm local = *std::localtime(&seconds);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis));
  return text;
}

}  // namespace zandrel::cli
