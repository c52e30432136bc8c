#include "trace/trace_file.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zandrel::trace {
namespace {

constexpr Kind kKinds[] = {Kind::Open,  Kind::Sent, Kind::Received, Kind::Lost,
                           Kind::Error, Kind::End,  Kind::Close,    Kind::Exit};

std::optional<Kind> KindOf(const std::string& word) {
  for (const Kind kind : kKinds) {
    if (word == KindWord(kind)) return kind;
  }
  return std::nullopt;
}

// The first blank-separated word of `text` from `at` on, and where the rest begins.
std::string NextWord(const std::string& text, std::size_t& at) {
  while (at < text.size() && text[at] == ' ') ++at;
  const std::size_t start = at;
  while (at < text.size() && text[at] != ' ') ++at;
  return text.substr(start, at - start);
}

std::string Rest(const std::string& text, std::size_t at) {
  if (at < text.size() && text[at] == ' ') ++at;
  return at < text.size() ? text.substr(at) : std::string();
}

template <typename Int>
std::optional<Int> ParseNumber(const std::string& word) {
  Int value{};
  if (word.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ParseHex(const std::string& fields, int line) {
  std::string bytes;
  std::size_t at = 0;
  for (;;) {
    const std::string word = NextWord(fields, at);
    if (word.empty()) break;
    const int high = word.size() == 2 ? HexDigit(word[0]) : -1;
    const int low = word.size() == 2 ? HexDigit(word[1]) : -1;
    if (high < 0 || low < 0) throw TraceError(line, Quoted(word) + " is not a byte in hexadecimal (00 to ff)");
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  if (bytes.empty()) throw TraceError(line, "a tx or rx line without bytes");
  return bytes;
}

// One timed line.
Record ParseRecord(const std::string& text, int line, std::int64_t previous) {
  std::size_t at = 0;
  Record record;
  record.line = line;
  const std::string time = NextWord(text, at);
  const auto micros = ParseNumber<std::int64_t>(time);
  const bool digits = time.find_first_not_of("0123456789") == std::string::npos;
  if ((!micros && digits) || (micros && *micros > kLatestMicros))
    throw TraceError(line, "the time " + Quoted(time) + " is later than any run can last");
  if (!micros || *micros < 0) throw TraceError(line, "a line must begin with its time in microseconds");
  if (*micros < previous) throw TraceError(line, "the time goes backwards");
  record.micros = *micros;
  const std::string word = NextWord(text, at);
  const std::optional<Kind> kind = KindOf(word);
  if (!kind) throw TraceError(line, "unknown kind of line " + Quoted(word));
  record.kind = *kind;
  switch (record.kind) {
    case Kind::Sent:
    case Kind::Received:
      record.bytes = ParseHex(Rest(text, at), line);
      break;
    case Kind::Lost:
    case Kind::Error:
      record.text = Rest(text, at);
      break;
    case Kind::End: {
      record.text = NextWord(text, at);
      if (record.text.empty()) throw TraceError(line, "an end line needs its result");
      if (record.text == "fatal") {
        const auto location = ParseNumber<int>(NextWord(text, at));
        if (!location || *location <= 0) throw TraceError(line, "\"end fatal\" needs its error location");
        record.number = *location;
      } else if (record.text == "cancelled") {
        // The location of the wait that Ctrl-C stopped, when one was running.
        const std::string word = NextWord(text, at);
        if (!word.empty()) {
          const auto location = ParseNumber<int>(word);
          if (!location || *location <= 0) throw TraceError(line, "\"end cancelled\" takes an error location");
          record.number = *location;
        }
      }
      break;
    }
    case Kind::Exit: {
      const auto code = ParseNumber<int>(NextWord(text, at));
      if (!code) throw TraceError(line, "an exit line needs its code");
      record.number = *code;
      break;
    }
    case Kind::Open:
    case Kind::Close:
      break;
  }
  return record;
}

// One line of the head: a word and its text.
void ParseHeadLine(const std::string& text, int line, Trace& trace) {
  std::size_t at = 0;
  const std::string word = NextWord(text, at);
  const std::string rest = Rest(text, at);
  if (word == "run") {
    if (rest != "upload" && rest != "cable-test") throw TraceError(line, "the run is upload or cable-test");
    trace.run = rest;
  } else if (word == "program") {
    trace.program = rest;
  } else if (word == "port") {
    trace.port = rest;
  } else if (word == "image") {
    trace.image = rest;
  } else if (word == "speed") {
    trace.speed = rest;
  } else if (word == "started") {
    trace.started = rest;
  } else {
    throw TraceError(line, "unknown line " + Quoted(word));
  }
}

}  // namespace

const char* KindWord(Kind kind) {
  switch (kind) {
    case Kind::Open:
      return "open";
    case Kind::Sent:
      return "tx";
    case Kind::Received:
      return "rx";
    case Kind::Lost:
      return "lost";
    case Kind::Error:
      return "error";
    case Kind::End:
      return "end";
    case Kind::Close:
      return "close";
    case Kind::Exit:
      return "exit";
  }
  return "?";
}

const Record* Trace::Find(Kind kind) const {
  for (const Record& record : records) {
    if (record.kind == kind) return &record;
  }
  return nullptr;
}

TraceReader::TraceReader(std::istream& in) : in_(in) {
  Advance();
  // The head is whole once the first record (or the end) is reached.
  if (line_ == 0) throw TraceError(0, "the file is empty, not a trace");
  if (head_.run.empty()) throw TraceError(line_, "the trace does not say what ran (a \"run\" line)");
}

bool TraceReader::Next(Record& record) {
  if (!pending_) return false;
  record = std::move(record_);
  pending_ = false;
  Advance();
  return true;
}

// One line into text_, without its newline; false at the end of the input. A line longer
// than any record is refused as it is read, so that it is never held whole.
bool TraceReader::ReadLine() {
  text_.clear();
  std::streambuf* buffer = in_.rdbuf();
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      complete_ = false;
      return !text_.empty();
    }
    if (c == '\n') {
      complete_ = true;
      return true;
    }
    if (text_.size() >= kLongestLine) {
      throw TraceError(
          line_, "a line longer than any record can be (more than " + std::to_string(kLongestLine) + " characters)");
    }
    text_.push_back(static_cast<char>(c));
  }
}

void TraceReader::Advance() {
  for (;;) {
    if (line_ == INT_MAX) throw TraceError(line_, "more lines than a trace can have");
    ++line_;
    if (!ReadLine()) {
      --line_;
      return;
    }
    if (!text_.empty() && text_.back() == '\r') text_.pop_back();
    try {
      if (line_ == 1) {
        std::size_t at = 0;
        const std::string magic = NextWord(text_, at);
        if (magic != kMagic) throw TraceError(line_, "not a trace: it must begin with \"" + std::string(kMagic) + "\"");
        if (ParseNumber<int>(NextWord(text_, at)) != kVersion)
          throw TraceError(line_, "a trace of a version this program does not read");
        continue;
      }
      if (text_.empty() || text_[0] == '#') continue;
      if (text_[0] >= '0' && text_[0] <= '9') {
        if (!timed_ && head_.run.empty()) throw TraceError(line_, "the trace does not say what ran (a \"run\" line)");
        record_ = ParseRecord(text_, line_, previous_);
        previous_ = record_.micros;
        timed_ = pending_ = true;
        return;
      }
      if (timed_) throw TraceError(line_, "a line without a time after the timed lines");
      ParseHeadLine(text_, line_, head_);
    } catch (const TraceError&) {
      // The last line of a killed run may be cut short.
      if (complete_ || line_ == 1) throw;
    }
  }
}

Trace ParseTrace(std::istream& in) {
  TraceReader reader(in);
  Trace trace = reader.Head();
  Record record;
  while (reader.Next(record)) trace.records.push_back(std::move(record));
  return trace;
}

std::unique_ptr<std::istream> OpenTrace(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(fs::path(path), error);
  if (error) throw TraceError(0, "cannot be opened: " + error.message());
  if (fs::is_directory(status)) throw TraceError(0, "a folder, not a trace file");
  if (!fs::is_regular_file(status) && status.type() != fs::file_type::fifo)
    throw TraceError(0, "not a regular file or a pipe, so not a trace file");
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in) throw TraceError(0, std::string("cannot be opened: ") + std::strerror(errno));
  return in;
}

Trace ReadTrace(const std::string& path) {
  const std::unique_ptr<std::istream> in = OpenTrace(path);
  return ParseTrace(*in);
}

std::string Quoted(const std::string& word) {
  constexpr std::size_t kShown = 24;
  if (word.size() <= kShown) return "\"" + word + "\"";
  std::size_t cut = kShown;
  // Not inside a character of several bytes.
  while (cut > 0 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
  return "\"" + word.substr(0, cut) + "...\" (" + std::to_string(word.size()) + " characters)";
}

std::string HexBytes(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto value = static_cast<unsigned char>(c);
    if (!text.empty()) text += ' ';
    text += kDigits[value >> 4];
    text += kDigits[value & 15];
  }
  return text;
}

std::string FormatRecord(const Record& record) {
  std::string text = std::to_string(record.micros) + " " + KindWord(record.kind);
  switch (record.kind) {
    case Kind::Sent:
    case Kind::Received:
      text += " " + HexBytes(record.bytes);
      break;
    case Kind::Lost:
    case Kind::Error:
    case Kind::End:
      if (!record.text.empty()) text += " " + record.text;
      if (record.kind == Kind::End && (record.text == "fatal" || (record.text == "cancelled" && record.number > 0)))
        text += " " + std::to_string(record.number);
      break;
    case Kind::Exit:
      text += " " + std::to_string(record.number);
      break;
    case Kind::Open:
    case Kind::Close:
      break;
  }
  // A text never breaks the one-line-a-record rule.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text + "\n";
}

std::string FormatHead(const Trace& head) {
  std::ostringstream out;
  out << kMagic << " " << kVersion << "\n"
      << "# Times in microseconds since the port was opened. tx: bytes this program sent, rx: bytes it\n"
      << "# received, in hexadecimal. Read it with: zandrel-cli decode FILE\n"
      << "run " << head.run << "\n";
  const std::pair<const char*, const std::string*> facts[] = {{"program", &head.program},
                                                              {"port", &head.port},
                                                              {"image", &head.image},
                                                              {"speed", &head.speed},
                                                              {"started", &head.started}};
  for (const auto& [word, value] : facts) {
    if (!value->empty()) out << word << " " << *value << "\n";
  }
  return out.str();
}

}  // namespace zandrel::trace
