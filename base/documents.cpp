#include "base/documents.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/program_location.h"

#ifndef ZANDREL_SOURCE_DOCS
#define ZANDREL_SOURCE_DOCS "docs"
#endif

namespace zandrel {
namespace {

constexpr const char* kCableTestPage = "cable-test.html";

}  // namespace

std::filesystem::path InstalledDocument(const std::filesystem::path& program, const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (program.empty()) return {};
  const fs::path folder = program.parent_path();
  for (const fs::path& file : {folder / name, folder.parent_path() / "share" / "doc" / "zandrel" / name}) {
    if (fs::exists(file, ec)) return file;
  }
  return {};
}

std::string FileUrl(const std::filesystem::path& path) {
  std::string text = path.generic_string();
  if (text.empty() || text.front() != '/') text = "/" + text;
  std::string url = "file://";
  for (const unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("/-._~:", c) != nullptr) {
      url += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      url += escaped;
    }
  }
  return url;
}

std::string CableTestPageAddress(const std::filesystem::path& program, const std::filesystem::path& source_docs) {
  const std::filesystem::path installed = InstalledDocument(program, kCableTestPage);
  return FileUrl(installed.empty() ? source_docs / kCableTestPage : installed);
}

std::string CableTestPageAddress() { return CableTestPageAddress(ProgramLocation(), ZANDREL_SOURCE_DOCS); }

}  // namespace zandrel
