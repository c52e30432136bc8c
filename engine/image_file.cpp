#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include "base/int_conversion.h"
#include "base/utf8_path.h"
#include "engine/engine.h"
#include "engine/file_checks.h"
#include "engine/protocol.h"

namespace zandrel {
namespace {

using protocol::kBlockSize;
using protocol::kChunkSize;
using protocol::kHeaderSize;
using protocol::kImagePrefix;
using protocol::kLeadingByteCount;

constexpr std::size_t kImageBufferSize = 64 * 1024;

bool FileExists(const std::string& name) {
  std::error_code ec;
  const auto status = std::filesystem::status(Utf8Path(name), ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

std::string IoErrorText(const std::string& what, const std::string& name, int error) {
  std::string text = "I/O error: " + what + " " + name;
  if (error != 0) text += ": " + std::string(std::strerror(error));
  return text;
}

// The image must be a regular file (links followed): opening a FIFO or a device for
// reading can block for good, and a directory cannot be read at all.
void RequireRegularFile(const std::string& name) {
  if (auto refusal = RefuseNonRegularFile(name)) throw EInOutError(*refusal);
}

}  // namespace

bool Engine::HdfFileOpen() const { return hdf_file_ && hdf_file_->is_open(); }

bool Engine::DebugCopyOpen() const { return debug_copy_ && debug_copy_->is_open(); }

void Engine::CloseDebugCopy() {
  if (!debug_copy_) return;
  errno = 0;
  debug_copy_->close();
  if (debug_copy_->fail()) {
    DropDebugCopy(errno);
    return;
  }
  debug_copy_.reset();
}

// The copy is a diagnostic: one that cannot be written (a full disk) must not stop the
// upload, which would leave the recorder half-fed. Said once; the copy is left as far as
// it got, and the run goes on without it.
void Engine::DropDebugCopy(int error) {
  debug_copy_.reset();
  std::string text = "Warning: cannot write the debug copy " + debug_copy_name_;
  if (error != 0) text += ": " + std::string(std::strerror(error));
  text += "; the upload goes on without it (the copy ends early).";
  Log(text);
  ui_.ShowWarning(text);
}

void Engine::ReleaseForExit() noexcept {
  try {
    if (debug_copy_) debug_copy_->close();
    CloseSerialPort();
  } catch (...) {
    // Nobody is left to tell.
  }
}

void Engine::DebugCopyWrite(const ByteString& data) {
  errno = 0;
  debug_copy_->write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!debug_copy_->good()) DropDebugCopy(errno);
}

ImagePlan PlanImage(std::int32_t size) {
  ImagePlan plan;
  plan.size = size;
  const std::int32_t content = plan.ContentSize();
  const std::int32_t remainder = content % kBlockSize;
  plan.block_count = content / kBlockSize + (remainder > 0 ? 1 : 0);
  plan.final_chunk_count = remainder / kChunkSize;
  plan.final_chunk_size = kChunkSize;
  if (remainder % kChunkSize != 0) {
    ++plan.final_chunk_count;
    plan.final_chunk_size = remainder % kChunkSize;
  }
  return plan;
}

// The image check, step by step: each step either passes or ends the run (or the process)
// the way its failure calls for.
std::optional<ImagePlan> Engine::OpenHdfFile() {
  StartRunState();
  try {
    return CheckHdfFile();
  } catch (const RunEnd& end) {
    ui_.EndProcess(end.exit_code, end.reason);
  }
  std::terminate();  // a front end's EndProcess never returns
}

std::optional<ImagePlan> Engine::CheckHdfFile() {
  ResolveHdfFileName();
  OpenHdfStream();
  LogBlockPlan();
  if (!CheckLeadingBytes()) return std::nullopt;
  Log("hdf file opened and passed initial validation.");
  run_.DataBuffer = ReadHdfBytes(kHeaderSize);
  CheckStatedSize();
  if (DebugCopyWanted()) CreateDebugCopy();
  const ImagePlan plan{hdf_file_name_, run_.HdfFileSize, run_.BlockCount, run_.FinalChunkCount, run_.FinalChunkSize};
  ui_.ImageChecked(plan);
  return plan;
}

// As named, else with ".hdf" or ".HDF" appended, unless the name already ends in ".hdf"
// (exactly these four characters).
std::optional<std::string> FindImage(const std::string& name) {
  if (FileExists(name)) return name;
  const bool ends_in_hdf = name.size() > 4 && name.ends_with(".hdf");
  if (ends_in_hdf) return std::nullopt;
  if (FileExists(name + ".hdf")) return name + ".hdf";
  if (FileExists(name + ".HDF")) return name + ".HDF";
  return std::nullopt;
}

// Takes the name FindImage finds; ends the process when there is no such file.
void Engine::ResolveHdfFileName() {
  if (const auto found = FindImage(hdf_file_name_)) {
    hdf_file_name_ = *found;
  } else {
    // A directory under the name is there, but no image: say what it is.
    RequireRegularFile(hdf_file_name_);
    ui_.ShowMessage("Software file: " + hdf_file_name_ + " not found.");
    ui_.RunEnded({RunResult::ImageRejected});
    throw RunEnd{0, EndReason::ImageRejected};
  }
}

// Opens the image for reading front to back and takes its size.
void Engine::OpenHdfStream() {
  RequireRegularFile(hdf_file_name_);

  // The block plan is signed 32-bit arithmetic: a larger file is refused before it is
  // opened, rather than have its size cut and a part of it sent as if it were whole.
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(Utf8Path(hdf_file_name_), size_error);
  if (!size_error && size > static_cast<std::uintmax_t>(std::numeric_limits<std::int32_t>::max())) {
    throw EInOutError("Software file: " + hdf_file_name_ + " is " + Num(static_cast<std::int64_t>(size)) +
                      " bytes, larger than an image can be (at most " + Num(std::numeric_limits<std::int32_t>::max()) +
                      " bytes).");
  }

  hdf_file_.reset();
  auto file = std::make_unique<std::ifstream>();
  // A large buffer: the image is read front to back, one chunk at a time.
  hdf_buffer_.resize(kImageBufferSize);
  file->rdbuf()->pubsetbuf(hdf_buffer_.data(), static_cast<std::streamsize>(hdf_buffer_.size()));
  errno = 0;
  file->open(Utf8Path(hdf_file_name_), std::ios::binary);
  if (!file->is_open()) throw EInOutError(IoErrorText("cannot open", hdf_file_name_, errno));
  if (size_error) throw EInOutError(IoErrorText("cannot read the size of", hdf_file_name_, size_error.value()));
  hdf_file_ = std::move(file);
  run_.HdfFileSize = static_cast<std::int32_t>(size);
  Log("FileSize is " + Num(run_.HdfFileSize));
}

// Works out the block plan and logs it: first the whole blocks and the bytes left over,
// before a short last block is counted. A file shorter than its header gives negative
// figures.
void Engine::LogBlockPlan() {
  const ImagePlan plan = PlanImage(run_.HdfFileSize);
  const std::int32_t content = plan.ContentSize();
  Log("Number of 4096 byte blocks is " + Num(content / kBlockSize) + ".  Remainder is " + Num(content % kBlockSize));
  run_.BlockCount = plan.block_count;
  run_.FinalChunkCount = plan.final_chunk_count;
  run_.FinalChunkSize = plan.final_chunk_size;
  Log("Number of final 128 byte blocks is " + Num(run_.FinalChunkCount));
  Log("Size of final block is " + Num(run_.FinalChunkSize) + " bytes.");
}

ByteString Engine::ReadHdfBytes(std::size_t count) {
  ByteString bytes(count, '\0');
  hdf_file_->read(bytes.data(), static_cast<std::streamsize>(count));
  if (static_cast<std::size_t>(hdf_file_->gcount()) != count) {
    throw EInOutError(hdf_file_->bad() ? IoErrorText("cannot read", hdf_file_name_, errno)
                                       : IoErrorText("read beyond end of", hdf_file_name_, 0));
  }
  return bytes;
}

// 0 and 18, the header's length. Anything else is told and stops the run.
bool Engine::CheckLeadingBytes() {
  const ByteString leading = ReadHdfBytes(kLeadingByteCount);
  const int first = static_cast<std::uint8_t>(leading[0]);
  const int second = static_cast<std::uint8_t>(leading[1]);
  if (first == 0 && second == kHeaderSize) return true;
  const std::string text =
      "File does not appear to be a valid hdf file.  First two bytes are " + Num(first) + " " + Num(second);
  Log(text);
  ui_.ShowMessage(text);
  stop_requested_ = true;
  ui_.RunEnded({RunResult::ImageRejected});
  return false;
}

// The header's last four bytes state the content's size, most significant first; with the
// leading bytes and the header before the content it must be the file's size. Ends the
// process when not.
void Engine::CheckStatedSize() {
  const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(run_.DataBuffer[i])); };
  const auto content_size = static_cast<std::int32_t>((byte(14) << 24) | (byte(15) << 16) | (byte(16) << 8) | byte(17));
  Log("Content size from hdf header is " + Num(content_size));
  if (static_cast<std::int64_t>(content_size) + kImagePrefix != run_.HdfFileSize) {
    ui_.ShowMessage("Error.  File size mismatch.");
    ui_.RunEnded({RunResult::ImageRejected});
    throw RunEnd{0, EndReason::ImageRejected};
  }
}

void Engine::CreateDebugCopy() {
  debug_copy_.reset();
  // The copy is created empty: under the image's own name (or a link to it) that would
  // wipe the very file the user came to upload.
  if (SameFile(debug_copy_name_, hdf_file_name_)) {
    throw EInOutError("I/O error: cannot create " + debug_copy_name_ + ": it is the image being uploaded (" +
                      hdf_file_name_ + "); the debug copy needs a file of its own");
  }
  if (auto refusal = RefuseOutputFile(debug_copy_name_, "create")) throw EInOutError(*refusal);
  auto copy = std::make_unique<std::ofstream>();
  errno = 0;
  {
    const OutputOpeningGuard opening(debug_copy_name_);
    copy->open(Utf8Path(debug_copy_name_), std::ios::binary | std::ios::trunc);
  }
  if (!copy->is_open()) throw EInOutError(IoErrorText("cannot create", debug_copy_name_, errno));
  debug_copy_ = std::move(copy);
  DebugCopyWrite(ByteString("\x00\x12", 2));
}

}  // namespace zandrel
