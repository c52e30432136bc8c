#include "engine/file_checks.h"

#include <filesystem>
#include <system_error>

#include "base/utf8_path.h"

namespace zandrel {
namespace {

namespace fs = std::filesystem;

std::string KindOfFile(fs::file_type type) {
  switch (type) {
    case fs::file_type::directory:
      return "a directory, not a regular file";
    case fs::file_type::fifo:
      return "a FIFO (named pipe), not a regular file";
    case fs::file_type::socket:
      return "a socket, not a regular file";
    case fs::file_type::block:
      return "a block device, not a regular file";
    case fs::file_type::character:
      return "a character device, not a regular file";
    default:
      return "not a regular file";
  }
}

}  // namespace

std::optional<std::string> NotARegularFile(const std::string& name) {
  std::error_code ec;
  const fs::file_status status = fs::status(Utf8Path(name), ec);
  if (ec || !fs::exists(status) || fs::is_regular_file(status)) return std::nullopt;
  return KindOfFile(status.type());
}

std::optional<std::string> RefuseNonRegularFile(const std::string& name, const std::string& verb) {
  const auto kind = NotARegularFile(name);
  if (!kind) return std::nullopt;
  return "I/O error: cannot " + verb + " " + name + ": it is " + *kind;
}

bool SameFile(const std::string& first, const std::string& second) {
  std::error_code ec;
  const fs::path first_path = Utf8Path(first);
  const fs::path second_path = Utf8Path(second);
  if (fs::exists(first_path, ec) && fs::exists(second_path, ec)) {
    const bool same = fs::equivalent(first_path, second_path, ec);
    if (!ec) return same;
  }
  ec.clear();
  const fs::path a = fs::weakly_canonical(fs::absolute(first_path, ec), ec);
  if (ec) return false;
  const fs::path b = fs::weakly_canonical(fs::absolute(second_path, ec), ec);
  return !ec && a == b;
}

}  // namespace zandrel
