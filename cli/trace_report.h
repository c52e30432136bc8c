#pragma once

#include <functional>
#include <string>

#include "engine/trace_decode.h"
#include "trace/trace_file.h"

namespace zandrel::cli {

// `zandrel-cli decode`: a decoded trace for a person, step by step with a line per block,
// and where the run stopped and why.
std::string TraceReportText(const DecodedTrace& decoded);
// The same as one JSON object, every chunk included, for scripts. Text that is not UTF-8
// (a name in another encoding) is replaced by U+FFFD, and the C1 controls and DEL are
// escaped, so that the object is valid JSON and harmless on a terminal.
std::string TraceReportJson(const DecodedTrace& decoded);

// Decodes what `reader` reads and hands the report (text or JSON, as above) to `write`
// piece by piece as the decoding goes: a block's line (or object) once the block is
// done, so that no more than a block is held, however long the trace. The text is made
// harmless for a terminal (Printable) already.
void StreamTraceReport(trace::TraceReader& reader, bool json, const std::function<void(const std::string&)>& write);

}  // namespace zandrel::cli
