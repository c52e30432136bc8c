#include "trace/trace_writer.h"

#include <cerrno>
#include <cstring>

namespace zandrel::trace {
namespace {

// How often the writer writes out what was queued: a killed run loses at most the last
// moment of its exchange.
constexpr std::chrono::milliseconds kWriteInterval{20};

// A fact of the head stays on its line.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

TraceWriter::TraceWriter(const std::string& path, const Trace& head) : path_(path) {
  errno = 0;
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) {
    if (errno != 0) open_error_ = std::strerror(errno);
    return;
  }
  Trace clean = head;
  for (std::string* fact : {&clean.run, &clean.program, &clean.port, &clean.image, &clean.speed, &clean.started})
    *fact = OneLine(*fact);
  const std::string text = FormatHead(clean);
  failed_ = std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0;
  thread_ = std::thread([this] { Write(); });
}

TraceWriter::~TraceWriter() { Close(); }

void TraceWriter::Opened() {
  // A second open (a later run on the same writer) goes on from the time reached.
  origin_ = std::chrono::steady_clock::now() - std::chrono::microseconds(last_);
  opened_ = true;
  Add(Kind::Open);
}

std::int64_t TraceWriter::Now() const {
  if (!opened_) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - origin_).count();
}

void TraceWriter::Add(Kind kind, std::string bytes, std::string text, int number) {
  if (!file_) return;
  Record record;
  record.kind = kind;
  record.bytes = std::move(bytes);
  record.text = std::move(text);
  record.number = number;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    record.micros = last_ = std::max(last_, Now());
    queue_.push_back(std::move(record));
  }
  // No wake-up: the writer looks on its own every kWriteInterval, so that a byte costs the
  // exchange no system call and no switch to another thread.
}

void TraceWriter::Write() {
  std::vector<Record> batch;
  std::string text;
  for (;;) {
    bool last = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, kWriteInterval, [this] { return closing_; });
      batch.swap(queue_);
      last = closing_;
    }
    text.clear();
    for (const Record& record : batch) text += FormatRecord(record);
    batch.clear();
    if (!text.empty() && (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0)) {
      std::lock_guard lock(mutex_);
      failed_ = true;
    }
    if (last) return;
  }
}

bool TraceWriter::Close() {
  if (!file_) return false;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  return closed && !failed_;
}

}  // namespace zandrel::trace
