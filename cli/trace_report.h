#pragma once

#include <functional>
#include <string>

#include "engine/trace_decode.h"
#include "trace/trace_file.h"

namespace zandrel::cli {

// `zandrel-cli decode`: a trace for a person, step by step with a line per block, and
// where the run stopped and why; or (json) the same as one JSON object, every chunk
// included, for scripts, where text that is not UTF-8 (a name in another encoding) is
// replaced by U+FFFD and DEL and the C1 controls are escaped, so that the object is
// valid JSON and harmless on a terminal.
//
// Decodes what `reader` reads and hands the report to `write`
// piece by piece as the decoding goes: a block's line (or object) once the block is
// done, so that no more than a block is held, however long the trace. The text is made
// harmless for a terminal (Printable) already.
void StreamTraceReport(trace::TraceReader& reader, bool json, const std::function<void(const std::string&)>& write);

}  // namespace zandrel::cli
