// Where the program finds its installed documents, and the addresses it gives for them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/documents.h"
#include "tests/support/temp_folder.h"

namespace zandrel::testing {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Runs each test in a fresh temporary working directory, so relative names land there.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace("zandrel-docs-test-");
    dir_ = folder_->Path();
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::current_path(old_, ec);
    folder_.reset();
  }
  std::optional<TempFolder> folder_;
  fs::path dir_;
  fs::path old_;
};

// The page is looked for beside the program, then in the installed docs, then in the
// source tree; the address is a file:// one whichever the platform's paths look like.
TEST_F(TempDirTest, CableTestPageIsFoundBesideTheProgramThenInTheDocsThenInTheSources) {
  const fs::path root = fs::absolute("with space");
  const fs::path sources = root / "src" / "docs";
  struct Case {
    const char* program;  // under root
    const char* page;     // under root; nullptr: no page there
    fs::path expected;
  };
  const Case cases[] = {
      {"win/zandrel-cli.exe", "win/cable-test.html", root / "win" / "cable-test.html"},
      {"usr/bin/zandrel-cli", "usr/share/doc/zandrel/cable-test.html",
       root / "usr" / "share" / "doc" / "zandrel" / "cable-test.html"},
      {"both/bin/zandrel-cli", "both/bin/cable-test.html", root / "both" / "bin" / "cable-test.html"},
      {"bare/bin/zandrel-cli", nullptr, sources / "cable-test.html"},
  };
  // Installed docs are not taken when a page stands beside the program.
  fs::create_directories(root / "both" / "share" / "doc" / "zandrel");
  WriteFile(root / "both" / "share" / "doc" / "zandrel" / "cable-test.html", "<html></html>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    fs::create_directories((root / c.program).parent_path());
    if (c.page != nullptr) {
      fs::create_directories((root / c.page).parent_path());
      WriteFile(root / c.page, "<html></html>");
    }
    EXPECT_EQ(CableTestPageAddress(root / c.program, sources), FileUrl(c.expected));
  }

  const std::string url = FileUrl(root / "win" / "cable-test.html");
  EXPECT_EQ(url.rfind("file:///", 0), 0u) << url;
  EXPECT_EQ(url.find("file:////"), std::string::npos) << url;
  EXPECT_EQ(url.find_first_of(" \\"), std::string::npos) << url;
  EXPECT_NE(url.find("/with%20space/win/cable-test.html"), std::string::npos) << url;
}

// The README the window names: beside the program, else <prefix>/share/doc/zandrel; none
// for a program in a build tree.
TEST_F(TempDirTest, InstalledReadmeIsFoundBesideTheProgramOrInTheDocs) {
  const fs::path root = fs::absolute("prefix");
  fs::create_directories(root / "usr" / "bin");
  fs::create_directories(root / "build" / "ui");
  EXPECT_EQ(InstalledDocument(root / "usr" / "bin" / "zandrel", "README.md"), fs::path());
  EXPECT_EQ(InstalledDocument(root / "build" / "ui" / "zandrel", "README.md"), fs::path());
  EXPECT_EQ(InstalledDocument(fs::path(), "README.md"), fs::path());

  fs::create_directories(root / "usr" / "share" / "doc" / "zandrel");
  WriteFile(root / "usr" / "share" / "doc" / "zandrel" / "README.md", "# Zandrel\n");
  EXPECT_EQ(InstalledDocument(root / "usr" / "bin" / "zandrel", "README.md"),
            root / "usr" / "share" / "doc" / "zandrel" / "README.md");
  WriteFile(root / "usr" / "bin" / "README.md", "# Zandrel\n");
  EXPECT_EQ(InstalledDocument(root / "usr" / "bin" / "zandrel", "README.md"), root / "usr" / "bin" / "README.md");
}

}  // namespace
}  // namespace zandrel::testing
