// The system's text for a GetLastError code, in the process's ANSI code page.

#include <windows.h>

#include <string>
#include <utility>

#include "serial/system_error_text.h"

namespace zandrel {

std::string SystemErrorText(int error) {
  char* buffer = nullptr;
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = length > 0 && buffer ? std::string(buffer, length) : "Unknown error " + std::to_string(error);
  if (buffer) LocalFree(buffer);
  return TrimSystemErrorText(std::move(text));
}

}  // namespace zandrel
