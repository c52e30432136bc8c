#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/file_checks.h"
#include "tests/support/pty.h"
#include "tests/support/temp_folder.h"

namespace zandrel {
namespace {

namespace fs = std::filesystem;

// What a run may write on Linux: files, new names, /dev/null, its own output and a FIFO
// that someone reads; never a serial port or another terminal (a trace written there
// goes down the line), nor a FIFO without a reader, whose open would wait for good.
TEST(RefuseOutputFile, NeverASerialPortNorAWaitingFifo) {
  const testing::TempFolder folder("zandrel-out-");
  const fs::path dir = folder.Path();
  const testing::Pty pty;
  std::ofstream(dir / "file.log") << "x";
  const std::string lonely = (dir / "lonely").string(), read = (dir / "read").string();
  ASSERT_EQ(mkfifo(lonely.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(read.c_str(), 0600), 0);
  const int reader = open(read.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(pty.SlavePath(), dir / "port-link");

  const struct {
    std::string name;
    const char* refused;  // nullptr: may be written
  } cases[] = {
      {(dir / "file.log").string(), nullptr},
      {(dir / "new.log").string(), nullptr},
      {"/dev/null", nullptr},
      {"/dev/stdout", nullptr},
      {"/dev/stderr", nullptr},
      {read, nullptr},
      {lonely, "a FIFO (named pipe) that no one reads from, whose open would wait for a reader"},
      {pty.SlavePath(), "a serial port or a terminal, not a file"},
      {(dir / "port-link").string(), "a serial port or a terminal, not a file"},
      {"/dev/ptmx", "a serial port or a terminal, not a file"},
      {(dir / "folder").string(), "a directory, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> refusal = RefuseOutputFile(c.name);
    if (c.refused == nullptr) {
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      EXPECT_EQ(refusal, "I/O error: cannot open " + c.name + ": it is " + c.refused);
    }
  }
  close(reader);
}

}  // namespace
}  // namespace zandrel
