#include "cli/output_files.h"

#include "engine/file_checks.h"

namespace zandrel::cli {
namespace {

// Why the run may not write `file` (the --log or --trace file, named `kind` in the text):
// it must be what a run may write (RefuseOutputFile: never a serial port), and for an
// upload neither the image (as typed, or as the image check finds it: a file created
// under the typed name would become the image) nor the debug copy. nullopt when it may.
std::optional<std::string> RefuseWrittenFile(const std::string& file, const char* kind, const RunSettings& run,
                                             bool upload) {
  if (auto refusal = RefuseOutputFile(file)) return refusal;
  // What goes there is gone: it harms no other file.
  if (!upload || IsNullDevice(file)) return std::nullopt;
  const std::string prefix = "I/O error: cannot open " + file + ": it is ";
  const std::string own = "; the " + std::string(kind) + " needs a file of its own";
  if (SameFile(file, run.image)) return prefix + "the image being uploaded (" + run.image + ")" + own;
  if (const auto image = FindImage(run.image); image && SameFile(file, *image))
    return prefix + "the image being uploaded (" + *image + ")" + own;
  const std::string copy = run.DebugCopyFile();
  if (!copy.empty() && SameFile(file, copy)) return prefix + "the debug copy too (" + copy + ")" + own;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RefuseOutputFiles(const OutputFiles& files, const RunSettings& run, bool upload) {
  if (!files.trace.empty()) {
    if (!files.log.empty() && !IsNullDevice(files.trace) && SameFile(files.trace, files.log))
      return "I/O error: cannot open " + files.trace + ": it is the log too (" + files.log +
             "); the trace needs a file of its own";
    if (auto refusal = RefuseWrittenFile(files.trace, "trace", run, upload)) return refusal;
  }
  if (!files.log.empty()) return RefuseWrittenFile(files.log, "log", run, upload);
  return std::nullopt;
}

}  // namespace zandrel::cli
