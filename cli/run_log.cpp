#include "cli/run_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace zandrel::cli {

RunLog::RunLog(const std::string& path) : out_(path, std::ios::app) {}

void RunLog::Write(const std::string& text) {
  if (!out_) return;
  const std::string stamp = LogTimeStamp() + "  ";
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find('\n', at);
    out_ << stamp << text.substr(at, end == std::string::npos ? std::string::npos : end - at) << '\n';
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // Flushed line by line: a run that is ended at once still leaves its lines behind.
  out_.flush();
}

std::string LogTimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // Only the main thread writes the log, so the shared result of localtime is safe here.
  const std::tm local = *std::localtime(&seconds);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis));
  return text;
}

}  // namespace zandrel::cli
