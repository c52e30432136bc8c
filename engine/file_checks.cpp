#include "engine/file_checks.h"

#include <algorithm>
#include <array>
#include <cctype>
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

std::optional<std::string> WindowsDeviceName(const std::string& name) {
  const auto upper = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::toupper(letter)); });
    return text;
  };
  std::string path = name;
  std::replace(path.begin(), path.end(), '/', '\\');
  // The device namespace: \\.\COM12, \\.\PhysicalDrive0. \\?\ is a path's long form,
  // a device only where it names neither a drive's folder (\\?\C:\...) nor a share
  // (\\?\UNC\...).
  if (path.starts_with("\\\\.\\") || path.starts_with("\\\\?\\")) {
    const std::string rest = path.substr(4);
    const bool drive = rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':';
    const bool share = upper(rest).starts_with("UNC\\");
    if (path[2] == '.' || (!drive && !share)) return upper(rest.substr(0, rest.find('\\')));
    path = rest;
  }
  // The last part of the path, without a drive, its extension, or trailing blanks and dots.
  std::string last = path.substr(path.find_last_of('\\') == std::string::npos ? 0 : path.find_last_of('\\') + 1);
  if (last.size() >= 2 && last[1] == ':') last = last.substr(2);
  last = last.substr(0, last.find('.'));
  while (!last.empty() && (last.back() == ' ' || last.back() == '.')) last.pop_back();
  const std::string stem = upper(last);
  static constexpr std::array<const char*, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kNames.begin(), kNames.end(), stem) != kNames.end()) return stem;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
      std::isdigit(static_cast<unsigned char>(stem[3])))
    return stem;
  return std::nullopt;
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
