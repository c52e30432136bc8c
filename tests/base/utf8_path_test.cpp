// File names kept as UTF-8 and the paths the system is given for them.

#include "base/utf8_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zandrel::testing {
namespace {

std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

// Built from a plain string, a path on Windows reads each byte as a letter of its own:
// these names would come back as other names.
TEST(Utf8PathTest, NamesBeyondAsciiLeadToThemselves) {
  for (const std::string name : {"υλικολογισμικό.hdf", "Прошивка/образ.hdf", "Überspielung.hdf", "запись 📼.hdf"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path path = Utf8Path(name);
    EXPECT_EQ(Utf8Of(path), name);
    EXPECT_EQ(Utf8Of(path.filename()), name.substr(name.find('/') + 1));
  }
}

// Bytes that are not UTF-8 (a Latin-1 name from an old script, say) must not end the image
// check with an exception: they are taken as a plain string is.
TEST(Utf8PathTest, BytesThatAreNotUtf8AreTakenAsAPlainString) {
  const std::string name = "\xe9t\xe9.hdf";
  std::filesystem::path path;
  EXPECT_NO_THROW(path = Utf8Path(name));
  EXPECT_EQ(path, std::filesystem::path(name));
}

}  // namespace
}  // namespace zandrel::testing
