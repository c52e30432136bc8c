// zandrel-cli where what a run writes beside the port fails or is refused, and where the
// port is held by someone else: the built program against the built simulator on a
// pseudo-terminal.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/image.h"
#include "tests/support/child_process.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_folder.h"

namespace zandrel::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::Finished;
using testing::SimProcess;

const std::string kCli = ZANDREL_CLI_PATH;

std::string Show(const Finished& run) {
  return "exit " + std::to_string(run.exit_code) + (run.timed_out ? " (timed out)" : "") + "\n--- stdout\n" + run.out +
         "--- stderr\n" + run.err;
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// A file system of 64 KiB of its own (tmpfs), for a disk that fills up. Mounting takes
// root (or CAP_SYS_ADMIN); without it Mounted() is false and Why() says so.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& where) : path_(where) {
    fs::create_directories(path_);
    if (mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k") == 0) {
      mounted_ = true;
    } else {
      why_ = "cannot mount a tmpfs at " + path_.string() + ": " + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  const fs::path& Path() const { return path_; }

  // Writes a file until the disk is full.
  void Fill() const {
    std::ofstream out(path_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }

 private:
  fs::path path_;
  bool mounted_ = false;
  std::string why_;
};

class CliReliability : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace("zandrel-cli-");
    dir_ = folder_->Path();
  }
  void TearDown() override { folder_.reset(); }

  std::string Image(const std::string& name, std::uint32_t content) {
    const std::string path = (dir_ / name).string();
    sim::SaveImage(path, sim::MakeImage(content, 7));
    return path;
  }

  std::optional<testing::TempFolder> folder_;
  fs::path dir_;
};

// A debug copy that cannot be written (a full disk) is a diagnostic lost, not a failed
// upload: it is told once, the recorder gets the whole image, the closing words and exit
// code 0 follow, and the trace ends "finished". Whether the disk fills mid-upload (the
// copy of a large image) or only at the copy's last write (a small one, on a disk full
// from the start, with everything still in the buffer).
TEST_F(CliReliability, DebugCopyThatCannotBeWrittenNeverStopsTheUpload) {
  struct {
    const char* name;
    std::uint32_t content;
    bool full_from_the_start;
  } cases[] = {
      {"the disk fills mid-upload", 200000, false},
      {"the copy fails at its close", 4500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SmallDisk disk(dir_ / (std::string("disk-") + (c.full_from_the_start ? "full" : "empty")));
    if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
    if (c.full_from_the_start) disk.Fill();
    const std::string image = Image("good.hdf", c.content);
    SimProcess sim(dir_, {"--image", image});
    ASSERT_TRUE(sim.Ready());
    const std::string copy = (disk.Path() / "sent.kvl").string();
    const std::string trace = (dir_ / "run.trace").string();
    const Finished run = testing::Run(
        {kCli, "upload", "-q", "--yes", "--debug-copy", copy, "--trace", trace, "--port", sim.Port(), image});
    EXPECT_EQ(run.exit_code, 0) << Show(run);
    EXPECT_EQ(Count(run.err, "Warning: cannot write the debug copy " + copy +
                                 ": No space left on device; the upload goes on without it (the copy ends early)."),
              1u)
        << run.err;
    EXPECT_EQ(run.err.find("I/O error"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Sent "), std::string::npos) << "the summary: " << run.err;

    const testing::SimReport& report = sim.Finish();
    const nlohmann::json session = report.LastSession();
    EXPECT_EQ(session.value("outcome", ""), "ok") << report.text;
    EXPECT_EQ(session.value("received_size", -1), static_cast<std::int64_t>(c.content + sim::kImagePrefix))
        << report.text;
    EXPECT_EQ(session.value("first_difference", 0), -1) << report.text;

    const std::string traced = FileText(trace);
    EXPECT_NE(traced.find(" end finished\n"), std::string::npos) << traced.substr(traced.size() - 300);
    EXPECT_NE(traced.find(" exit 0\n"), std::string::npos);
    // As far as it got, the copy is what was sent.
    const std::string sent = FileText(copy);
    EXPECT_LT(sent.size(), c.content + 20u);
    EXPECT_TRUE(FileText(image).starts_with(sent));
    fs::remove(sim.Port());
  }
}

}  // namespace
}  // namespace zandrel::cli
