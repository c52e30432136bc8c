#include "cli/trace_report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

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

// What the run said at its end, in one line.
std::string EndLine(const DecodedTrace& d) {
  if (d.cut_off) return "The trace ends at " + Seconds(d.last_us) + " s without the run's end: the run was cut off.";
  std::string line = "The run ended: " + (d.end_result.empty() ? std::string("(no end line)") : d.end_result);
  if (d.end_result == "fatal") line += " at location " + std::to_string(d.end_location);
  if (d.exit_code) line += ", exit code " + std::to_string(*d.exit_code);
  line += ".";
  if (!d.error_text.empty()) line += "\n  " + d.error_text;
  return line;
}

std::string StopLine(const TraceStop& stop) {
  std::string line = "Stopped at location " + std::to_string(stop.location) + ", " + stop.step + " (" +
                     Seconds(stop.micros) + " s): " + stop.why + ".\n  expected " + stop.expected + ", came " +
                     (stop.came.empty() ? std::string("nothing") : stop.came) +
                     (stop.host_side ? " (from the host)" : "") + ".";
  return line;
}

void UploadText(const DecodedTrace& d, std::string& out) {
  out += "Announcement: " + (d.announced_us ? "at " + Seconds(*d.announced_us) + " s" : std::string("none")) +
         "; answer: " + Done(d.answer) + "; leading bytes (2 at 0) asked for: " + Done(d.lead_request) +
         ", sent: " + Done(d.lead) + "; header (18 at 2) asked for: " + Done(d.header_request) +
         ", sent: " + Done(d.header) + ".\n";
  if (d.content_size) {
    out += "The header states " + GroupDigits(*d.content_size) + " bytes of content: " + std::to_string(d.block_count) +
           (d.block_count == 1 ? " block" : " blocks") + ".\n";
  }
  if (!d.blocks.empty()) {
    out += "\nblock  location  request (length at position)  chunks  host ms  recorder ms  notes\n";
    for (const DecodedBlock& block : d.blocks) {
      std::string request = "-";
      if (block.request.complete) {
        request = std::to_string(block.request.length) + " at " + std::to_string(block.request.position);
      }
      int acked = 0;
      std::string notes;
      for (const DecodedChunk& chunk : block.chunks) {
        if (chunk.answer == 6) ++acked;
        if (chunk.tries > 1) {
          notes += (notes.empty() ? "" : "; ") + std::string("chunk ") + std::to_string(chunk.index + 1) +
                   " (location " + std::to_string(chunk.location) + ") refused, sent again";
        }
      }
      out += Padded(std::to_string(block.number), 5) + "  " + Padded(std::to_string(block.first_location), 8) + "  " +
             Padded(request, 28, false) + "  " +
             Padded(std::to_string(acked) + "/" + std::to_string(block.planned_chunks), 6) + "  " +
             Padded(Millis(block.shares.host_us), 7) + "  " + Padded(Millis(block.shares.far_us), 11) +
             (notes.empty() ? "" : "  " + notes) + "\n";
    }
    out += "\n";
  }
  if (d.header) out += "Completion: " + Done(d.completion) + ".\n";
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

nlohmann::json Nullable(const std::string& text) { return text.empty() ? nlohmann::json() : nlohmann::json(text); }

}  // namespace

std::string TraceReportText(const DecodedTrace& d) {
  const trace::Trace& f = d.facts;
  std::string out = "Trace of " + std::string(f.run == "cable-test" ? "a cable test" : "an upload");
  if (!f.program.empty()) out += " by " + f.program;
  if (!f.port.empty()) out += ", port " + f.port;
  if (!f.image.empty()) out += ", image " + f.image;
  if (!f.started.empty()) out += ", started " + f.started;
  out += ".\n";
  if (!d.opened) {
    out += "The port was never opened.\n" + EndLine(d) + "\n";
    return out;
  }
  out += GroupDigits(d.tx_bytes) + " bytes sent, " + GroupDigits(d.rx_bytes) + " received, over " + Seconds(d.last_us) +
         " s.\n";
  if (!d.lost.empty()) out += "The port stopped working: " + d.lost + ".\n";
  out += "\n";
  if (f.run == "cable-test") {
    CableText(d, out);
  } else {
    UploadText(d, out);
  }
  if (d.stop) out += StopLine(*d.stop) + "\n";
  out += EndLine(d) + "\n";
  if (d.stop && !d.cut_off && d.end_result == "fatal" && d.end_location != d.stop->location)
    out += "Note: the bytes stop at location " + std::to_string(d.stop->location) + ", the run reported " +
           std::to_string(d.end_location) + ".\n";
  return out;
}

std::string TraceReportJson(const DecodedTrace& d) {
  using nlohmann::json;
  const trace::Trace& f = d.facts;
  json out = {{"run", f.run},
              {"program", Nullable(f.program)},
              {"port", Nullable(f.port)},
              {"image", Nullable(f.image)},
              {"speed", Nullable(f.speed)},
              {"started", Nullable(f.started)},
              {"opened", d.opened},
              {"bytes_sent", d.tx_bytes},
              {"bytes_received", d.rx_bytes},
              {"last_us", d.last_us},
              {"cut_off", d.cut_off},
              {"lost", Nullable(d.lost)}};
  if (f.run == "cable-test") {
    json stages = json::array();
    for (const DecodedStage& stage : d.stages) {
      stages.push_back({{"first_location", stage.first_location},
                        {"sent", stage.sent},
                        {"back", stage.back},
                        {"sent_us", stage.sent_us},
                        {"host_us", stage.shares.host_us},
                        {"far_us", stage.shares.far_us}});
    }
    out["stages"] = stages;
  } else {
    out["announced_us"] = d.announced_us ? json(*d.announced_us) : json();
    out["steps"] = {
        {"announcement", d.announcement},     {"answer", d.answer}, {"lead_request", d.lead_request}, {"lead", d.lead},
        {"header_request", d.header_request}, {"header", d.header}, {"completion", d.completion}};
    out["content_size"] = d.content_size ? json(*d.content_size) : json();
    out["block_count"] = d.block_count;
    out["resends"] = d.resends;
    json blocks = json::array();
    for (const DecodedBlock& block : d.blocks) {
      json chunks = json::array();
      for (const DecodedChunk& chunk : block.chunks) {
        chunks.push_back({{"index", chunk.index},
                          {"location", chunk.location},
                          {"size", chunk.size},
                          {"tries", chunk.tries},
                          {"answer", chunk.answer ? json(*chunk.answer) : json()},
                          {"sent_us", chunk.sent_us}});
      }
      json request;
      if (block.request.complete) request = {{"length", block.request.length}, {"position", block.request.position}};
      blocks.push_back({{"number", block.number},
                        {"first_location", block.first_location},
                        {"expected", {{"length", block.expected_length}, {"position", block.expected_position}}},
                        {"request", request},
                        {"planned_chunks", block.planned_chunks},
                        {"chunks", chunks},
                        {"complete", block.complete},
                        {"start_us", block.start_us},
                        {"host_us", block.shares.host_us},
                        {"recorder_us", block.shares.far_us}});
    }
    out["blocks"] = blocks;
  }
  if (d.stop) {
    out["stop"] = {{"step", d.stop->step},
                   {"location", d.stop->location},
                   {"expected", d.stop->expected},
                   {"came", d.stop->came},
                   {"side", d.stop->host_side ? "host" : "far"},
                   {"why", d.stop->why},
                   {"at_us", d.stop->micros}};
  } else {
    out["stop"] = nullptr;
  }
  out["end"] = d.cut_off ? json()
                         : json{{"result", Nullable(d.end_result)},
                                {"location", d.end_result == "fatal" ? json(d.end_location) : json()},
                                {"exit_code", d.exit_code ? json(*d.exit_code) : json()},
                                {"error", Nullable(d.error_text)}};
  return out.dump(2) + "\n";
}

}  // namespace zandrel::cli
