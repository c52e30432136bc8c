#pragma once

#include <optional>
#include <string>

#include "engine/engine.h"

namespace zandrel::cli {

// The files an upload or a cable test writes beside the port, as the command line names
// them; empty: none.
struct OutputFiles {
  std::string log;    // --log, appended to
  std::string trace;  // --trace, written anew
};

// The refusal of the run's output files, if any, before one is opened: each must be a
// file a run may write (RefuseOutputFile: never a serial port, a terminal, a directory...),
// the trace not the log, and for an upload neither the image (as typed, or as the image
// check finds it) nor the debug copy (`run`'s; the engine checks that one itself before
// it creates it). nullopt when the run may write them all.
std::optional<std::string> RefuseOutputFiles(const OutputFiles& files, const RunSettings& run, bool upload);

}  // namespace zandrel::cli
