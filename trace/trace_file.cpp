#include "trace/trace_file.h"

#include <charconv>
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
    if (high < 0 || low < 0) throw TraceError(line, "\"" + word + "\" is not a byte in hexadecimal (00 to ff)");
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
  const auto micros = ParseNumber<std::int64_t>(NextWord(text, at));
  if (!micros || *micros < 0) throw TraceError(line, "a line must begin with its time in microseconds");
  if (*micros < previous) throw TraceError(line, "the time goes backwards");
  record.micros = *micros;
  const std::string word = NextWord(text, at);
  const std::optional<Kind> kind = KindOf(word);
  if (!kind) throw TraceError(line, "unknown kind of line \"" + word + "\"");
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
    throw TraceError(line, "unknown line \"" + word + "\"");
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

Trace ParseTrace(std::istream& in) {
  Trace trace;
  std::string text;
  int line = 0;
  bool timed = false;
  while (std::getline(in, text)) {
    ++line;
    const bool complete = !in.eof();  // the last line of a killed run may be cut short
    if (!text.empty() && text.back() == '\r') text.pop_back();
    try {
      if (line == 1) {
        std::size_t at = 0;
        const std::string magic = NextWord(text, at);
        if (magic != kMagic) throw TraceError(line, "not a trace: it must begin with \"" + std::string(kMagic) + "\"");
        if (ParseNumber<int>(NextWord(text, at)) != kVersion)
          throw TraceError(line, "a trace of a version this program does not read");
        continue;
      }
      if (text.empty() || text[0] == '#') continue;
      if (text[0] >= '0' && text[0] <= '9') {
        trace.records.push_back(ParseRecord(text, line, trace.records.empty() ? 0 : trace.records.back().micros));
        timed = true;
      } else {
        if (timed) throw TraceError(line, "a line without a time after the timed lines");
        ParseHeadLine(text, line, trace);
      }
    } catch (const TraceError&) {
      if (complete || line == 1) throw;
    }
  }
  if (line == 0) throw TraceError(1, "the file is empty");
  if (trace.run.empty()) throw TraceError(line, "the trace does not say what ran (a \"run\" line)");
  return trace;
}

Trace ReadTrace(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TraceError(0, "cannot open " + path);
  return ParseTrace(in);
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
