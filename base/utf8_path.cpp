#include "base/utf8_path.h"

namespace zandrel {

std::filesystem::path Utf8Path(std::string_view name) {
  try {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(name.data()), name.size()));
  } catch (const std::exception&) {
    return std::filesystem::path(std::string(name));
  }
}

}  // namespace zandrel
