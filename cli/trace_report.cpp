#include "cli/trace_report.h"

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <vector>

#include "base/printable.h"
#include "cli/text.h"

namespace zandrel::cli {
namespace {

std::string Seconds(std::int64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(us) / 1e6);
  return text;
}

std::string Millis(std::int64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(us) / 1e3);
  return text;
}

std::string Padded(const std::string& text, std::size_t width, bool right = true) {
  if (text.size() >= width) return text;
  const std::string pad(width - text.size(), ' ');
  return right ? pad + text : text + pad;
}

std::string Done(bool done) { return done ? "yes" : "no"; }

// The bytes of a text such as "02 f0" (the decoder's form), or none when it is not
// that (a count of data bytes, say).
std::optional<std::vector<int>> HexByteValues(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::vector<int> values;
  std::size_t at = 0;
  while (at < text.size()) {
    if (at + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[at])) ||
        !std::isxdigit(static_cast<unsigned char>(text[at + 1])))
      return std::nullopt;
    values.push_back(std::stoi(text.substr(at, 2), nullptr, 16));
    at += 2;
    if (at < text.size() && text[at] != ' ') return std::nullopt;
    ++at;
  }
  return values;
}

// Bytes as the engine's own lines write them (decimal, "Error waiting for 240"), with
// the trace's hexadecimal beside them: "240 (hex f0)".
std::string Decimal(const std::string& text) {
  const auto values = HexByteValues(text);
  if (!values) return text;
  std::string decimal;
  for (const int value : *values) decimal += (decimal.empty() ? "" : " ") + std::to_string(value);
  return decimal + " (hex " + text + ")";
}

// A trace's start as ISO 8601 ("2024-05-01T14:03:07Z"); older traces wrote
// "2024-05-01 14:03:07 UTC". Anything else as it stands.
std::string Iso8601(const std::string& started) {
  std::smatch match;
  static const std::regex kUtc("(\\d{4}-\\d\\d-\\d\\d) (\\d\\d:\\d\\d:\\d\\d) UTC");
  if (std::regex_match(started, match, kUtc)) return match[1].str() + "T" + match[2].str() + "Z";
  return started;
}

bool Cancelled(const DecodedTrace& d) { return !d.cut_off && d.end_result == "cancelled"; }

// Why the exchange stopped: a wait that Ctrl-C ended, or what the decoder found.
std::string Why(const DecodedTrace& d, const TraceStop& stop) {
  if (Cancelled(d) && stop.came.empty()) return "the run was cancelled (Ctrl-C) here";
  return stop.why;
}

// Where a run ended, when its end names a location.
bool EndLocated(const DecodedTrace& d) {
  return d.end_result == "fatal" || (d.end_result == "cancelled" && d.end_location > 0);
}

// What the run said at its end, in one line.
std::string EndLine(const DecodedTrace& d) {
  if (d.cut_off) return "The trace ends at " + Seconds(d.last_us) + " s without the run's end: the run was cut off.";
  std::string line = "The run ended: " + (d.end_result.empty() ? std::string("(no end line)") : d.end_result);
  if (d.end_result == "cancelled") line += " (Ctrl-C)";
  if (EndLocated(d)) line += " at location " + std::to_string(d.end_location);
  if (d.exit_code) line += ", exit code " + std::to_string(*d.exit_code);
  line += ".";
  if (!d.error_text.empty()) line += "\n  " + d.error_text;
  return line;
}

std::string StopLine(const DecodedTrace& d, const TraceStop& stop) {
  std::string line = "Stopped at location " + std::to_string(stop.location) + ", " + stop.step + " (" +
                     Seconds(stop.micros) + " s): " + Why(d, stop) + ".\n  expected " + Decimal(stop.expected) +
                     ", came " + (stop.came.empty() ? std::string("nothing") : Decimal(stop.came)) +
                     (stop.host_side ? " (from the host)" : "") + ".";
  return line;
}

// The upload's steps before the blocks.
std::string OpeningText(const DecodedTrace& d) {
  std::string out =
      "Announcement: " + (d.announced_us ? "at " + Seconds(*d.announced_us) + " s" : std::string("none")) +
      "; answer: " + Done(d.answer) + "; leading bytes (2 at 0) asked for: " + Done(d.lead_request) +
      ", sent: " + Done(d.lead) + "; header (18 at 2) asked for: " + Done(d.header_request) +
      ", sent: " + Done(d.header) + ".\n";
  if (d.content_size) {
    out += "The header states " + GroupDigits(*d.content_size) + " bytes of content: " + std::to_string(d.block_count) +
           (d.block_count == 1 ? " block" : " blocks") + ".\n";
  }
  return out;
}

constexpr const char* kBlockTableHead =
    "\nblock  location  request (length at position)  chunks  host ms  recorder ms  notes\n";

std::string BlockText(const DecodedBlock& block) {
  std::string request = "-";
  if (block.request.complete) {
    request = std::to_string(block.request.length) + " at " + std::to_string(block.request.position);
  }
  int acked = 0;
  std::string notes;
  for (const DecodedChunk& chunk : block.chunks) {
    if (chunk.answer == 6) ++acked;
    if (chunk.tries > 1) {
      notes += (notes.empty() ? "" : "; ") + std::string("chunk ") + std::to_string(chunk.index + 1) + " (location " +
               std::to_string(chunk.location) + ") refused, sent again";
    }
  }
  return Padded(std::to_string(block.number), 5) + "  " + Padded(std::to_string(block.first_location), 8) + "  " +
         Padded(request, 28, false) + "  " +
         Padded(std::to_string(acked) + "/" + std::to_string(block.planned_chunks), 6) + "  " +
         Padded(Millis(block.shares.host_us), 7) + "  " + Padded(Millis(block.shares.far_us), 11) +
         (notes.empty() ? "" : "  " + notes) + "\n";
}

void CableText(const DecodedTrace& d, std::string& out) {
  for (const DecodedStage& stage : d.stages) {
    const int last = stage.first_location + stage.sent - 1;
    out += Padded(std::to_string(stage.sent) + (stage.sent == 1 ? " byte " : " bytes"), 10) + ", locations " +
           std::to_string(stage.first_location) + (last > stage.first_location ? " to " + std::to_string(last) : "") +
           ": sent at " + Seconds(stage.sent_us) + " s, " + std::to_string(stage.back) + " came back as sent; host " +
           Millis(stage.shares.host_us) + " ms, line " + Millis(stage.shares.far_us) + " ms\n";
  }
}

using ordered_json = nlohmann::ordered_json;

ordered_json Nullable(const std::string& text) { return text.empty() ? ordered_json() : ordered_json(text); }

// JSON text from a value: what is not UTF-8 replaced (U+FFFD), and the characters a
// terminal may act on that JSON leaves as they are (DEL, the C1 controls) escaped. Both
// can only stand inside strings, where an escape means the same character.
std::string JsonText(const ordered_json& value, int indent) {
  const std::string dumped = value.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const auto c = static_cast<unsigned char>(dumped[i]);
    const auto next = i + 1 < dumped.size() ? static_cast<unsigned char>(dumped[i + 1]) : 0;
    char escape[8];
    if (c == 0x7F) {
      out += "\\u007f";
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(next));
      out += escape;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The members of `object` as lines of an object that is being written, each indented by
// `depth` levels of two blanks.
std::string JsonMembers(const ordered_json& object, int depth) {
  const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
  std::string out;
  for (const auto& [key, value] : object.items()) {
    if (!out.empty()) out += ",\n";
    std::string text = JsonText(value, 2);
    std::string indented;
    for (const char c : text) {
      indented += c;
      if (c == '\n') indented += pad;
    }
    out += pad + JsonText(ordered_json(key), -1) + ": " + indented;
  }
  return out;
}

ordered_json BlockJson(const DecodedBlock& block) {
  ordered_json chunks = ordered_json::array();
  for (const DecodedChunk& chunk : block.chunks) {
    // Counted from 1, as the text counts them ("chunk 5 of block 2").
    chunks.push_back({{"number", chunk.index + 1},
                      {"location", chunk.location},
                      {"size", chunk.size},
                      {"tries", chunk.tries},
                      {"answer", chunk.answer ? ordered_json(*chunk.answer) : ordered_json()},
                      {"sent_us", chunk.sent_us}});
  }
  ordered_json request;
  if (block.request.complete) request = {{"length", block.request.length}, {"position", block.request.position}};
  return {{"number", block.number},
          {"first_location", block.first_location},
          {"expected", {{"length", block.expected_length}, {"position", block.expected_position}}},
          {"request", request},
          {"planned_chunks", block.planned_chunks},
          {"chunks", chunks},
          {"complete", block.complete},
          {"start_us", block.start_us},
          {"host_us", block.shares.host_us},
          {"recorder_us", block.shares.far_us}};
}

// A report written as the decoding goes: the head, the opening, each block, the end.
class ReportWriter {
 public:
  ReportWriter(bool json, std::function<void(const std::string&)> write) : json_(json), write_(std::move(write)) {}

  void Head(const trace::Trace& f) {
    cable_ = f.run == "cable-test";
    if (json_) {
      const ordered_json head = {{"run", f.run},
                                 {"program", Nullable(f.program)},
                                 {"port", Nullable(f.port)},
                                 {"image", Nullable(f.image)},
                                 {"speed", Nullable(f.speed)},
                                 {"started", Nullable(Iso8601(f.started))}};
      write_("{\n" + JsonMembers(head, 1));
      return;
    }
    std::string out = "Trace of " + std::string(cable_ ? "a cable test" : "an upload");
    if (!f.program.empty()) out += " by " + f.program;
    if (!f.port.empty()) out += ", port " + f.port;
    if (!f.image.empty()) out += ", image " + f.image;
    if (!f.started.empty()) out += ", started " + f.started;
    out += ".\n";
    Text(out);
  }

  void Opening(const DecodedTrace& d) {
    if (json_ || cable_ || !d.opened) return;
    Text("\n" + OpeningText(d));
  }

  void Block(const DecodedBlock& block) {
    if (json_) {
      std::string text = JsonText(BlockJson(block), 2);
      std::string indented = "    ";
      for (const char c : text) {
        indented += c;
        if (c == '\n') indented += "    ";
      }
      write_((blocks_ == 0 ? ",\n  \"blocks\": [\n" : ",\n") + indented);
    } else {
      Text((blocks_ == 0 ? kBlockTableHead : "") + BlockText(block));
    }
    ++blocks_;
  }

  void End(const DecodedTrace& d) {
    if (json_) {
      JsonEnd(d);
    } else {
      TextEnd(d);
    }
  }

 private:
  void Text(const std::string& text) { write_(Printable(text)); }

  void TextEnd(const DecodedTrace& d) {
    if (!d.opened) {
      Text("The port was never opened.\n" + EndLine(d) + "\n");
      return;
    }
    std::string out;
    if (blocks_ > 0) out += "\n";
    if (cable_) {
      out += "\n";
      CableText(d, out);
    } else if (d.header) {
      out += "Completion: " + Done(d.completion) + ".\n";
    }
    out += GroupDigits(d.tx_bytes) + " bytes sent, " + GroupDigits(d.rx_bytes) + " received, over " +
           Seconds(d.last_us) + " s.\n";
    if (!d.lost.empty()) out += "The port stopped working: " + d.lost + ".\n";
    if (d.stop) out += StopLine(d, *d.stop) + "\n";
    out += EndLine(d) + "\n";
    if (d.stop && !d.cut_off && EndLocated(d) && d.end_location != d.stop->location)
      out += "Note: the bytes stop at location " + std::to_string(d.stop->location) + ", the run reported " +
             std::to_string(d.end_location) + ".\n";
    Text(out);
  }

  void JsonEnd(const DecodedTrace& d) {
    std::string out;
    if (!cable_) out += blocks_ == 0 ? ",\n  \"blocks\": []" : "\n  ]";
    ordered_json rest = {{"opened", d.opened},   {"bytes_sent", d.tx_bytes}, {"bytes_received", d.rx_bytes},
                         {"last_us", d.last_us}, {"cut_off", d.cut_off},     {"lost", Nullable(d.lost)}};
    if (cable_) {
      ordered_json stages = ordered_json::array();
      for (const DecodedStage& stage : d.stages) {
        stages.push_back({{"first_location", stage.first_location},
                          {"sent", stage.sent},
                          {"back", stage.back},
                          {"sent_us", stage.sent_us},
                          {"host_us", stage.shares.host_us},
                          {"far_us", stage.shares.far_us}});
      }
      rest["stages"] = stages;
    } else {
      rest["announced_us"] = d.announced_us ? ordered_json(*d.announced_us) : ordered_json();
      rest["steps"] = {{"announcement", d.announcement},     {"answer", d.answer},
                       {"lead_request", d.lead_request},     {"lead", d.lead},
                       {"header_request", d.header_request}, {"header", d.header},
                       {"completion", d.completion}};
      rest["content_size"] = d.content_size ? ordered_json(*d.content_size) : ordered_json();
      rest["block_count"] = d.block_count;
      rest["resends"] = d.resends;
    }
    if (d.stop) {
      const auto bytes = [](const std::string& text) {
        const auto values = HexByteValues(text);
        return values ? ordered_json(*values) : ordered_json::array();
      };
      rest["stop"] = {{"step", d.stop->step},
                      {"location", d.stop->location},
                      {"expected", bytes(d.stop->expected)},
                      {"expected_text", d.stop->expected},
                      {"came", bytes(d.stop->came)},
                      {"came_text", d.stop->came},
                      {"side", d.stop->host_side ? "host" : "far"},
                      {"why", Why(d, *d.stop)},
                      {"at_us", d.stop->micros}};
    } else {
      rest["stop"] = nullptr;
    }
    rest["end"] = d.cut_off ? ordered_json()
                            : ordered_json{{"result", Nullable(d.end_result)},
                                           {"location", EndLocated(d) ? ordered_json(d.end_location) : ordered_json()},
                                           {"exit_code", d.exit_code ? ordered_json(*d.exit_code) : ordered_json()},
                                           {"error", Nullable(d.error_text)}};
    out += ",\n" + JsonMembers(rest, 1) + "\n}\n";
    write_(out);
  }

  bool json_;
  std::function<void(const std::string&)> write_;
  bool cable_ = false;
  int blocks_ = 0;
};

}  // namespace

void StreamTraceReport(trace::TraceReader& reader, bool json, const std::function<void(const std::string&)>& write) {
  ReportWriter writer(json, write);
  writer.Head(reader.Head());
  DecodeSteps steps;
  steps.opening = [&writer](const DecodedTrace& d) { writer.Opening(d); };
  steps.block = [&writer](const DecodedBlock& block) { writer.Block(block); };
  const DecodedTrace decoded = DecodeTrace(reader, steps);
  writer.End(decoded);
}

}  // namespace zandrel::cli
