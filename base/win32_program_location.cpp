#include <windows.h>

#include <string>

#include "base/program_location.h"

namespace zandrel {

std::filesystem::path ProgramLocation() {
  // GetModuleFileNameW cuts the path to the buffer without saying how long it is: grow
  // the buffer until the whole path fits (long paths reach 32767 characters).
  std::wstring buffer(MAX_PATH, L'\0');
  while (buffer.size() <= 32768) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

}  // namespace zandrel
