#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "trace/trace_file.h"

namespace zandrel::trace {

// Writes a trace as the run goes. The run's thread only stamps a record and queues it;
// a thread of the writer's own formats the queued records and writes them out, flushing
// after every batch, so that the exchange never waits for the disk and a run that is
// killed leaves every line up to a moment before.
class TraceWriter {
 public:
  // Creates (truncates) the file and writes the head. Ok() tells whether that worked.
  TraceWriter(const std::string& path, const Trace& head);
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  bool Ok() const { return file_ != nullptr; }
  // Why the file could not be created, in the system's words; empty when it did not say.
  const std::string& OpenError() const { return open_error_; }
  const std::string& Path() const { return path_; }

  // The port opened: times count from now on. Adds the open line.
  void Opened();
  // Microseconds since Opened(), 0 before it.
  std::int64_t Now() const;

  // Queues a record stamped now.
  void Add(Kind kind, std::string bytes = {}, std::string text = {}, int number = 0);

  // Writes out what is queued and closes the file; nothing is added after it. False when
  // a write failed on the way.
  bool Close();

 private:
  void Write();

  std::string path_;
  std::string open_error_;
  std::FILE* file_ = nullptr;
  std::chrono::steady_clock::time_point origin_{};
  bool opened_ = false;
  std::int64_t last_ = 0;  // times never go backwards, even across a re-open

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Record> queue_;
  bool closing_ = false;
  bool failed_ = false;
  std::thread thread_;
};

}  // namespace zandrel::trace
