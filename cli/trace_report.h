#pragma once

#include <string>

#include "engine/trace_decode.h"

namespace zandrel::cli {

// `zandrel-cli decode`: a decoded trace for a person, step by step with a line per block,
// and where the run stopped and why.
std::string TraceReportText(const DecodedTrace& decoded);
// The same as one JSON object, every chunk included, for scripts.
std::string TraceReportJson(const DecodedTrace& decoded);

}  // namespace zandrel::cli
