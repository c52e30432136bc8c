// What only POSIX systems have behind a file name: FIFOs, sockets, devices and links.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tests/engine/engine_fixture.h"

namespace zandrel::testing {
namespace {

class ImageFileKindTest : public TempDirTest {
 protected:
  ScriptedFrontEnd ui_;
  FakePort port_;
  Engine engine_{ui_, port_};
};

// Opens a FIFO's writing end whenever a reader is blocked in its open, which ends such an
// open; tells whether it ever had to.
class FifoUnblocker {
 public:
  explicit FifoUnblocker(std::string path)
      : thread_([this, path] {
          while (!stop_) {
            const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
              reader_blocked_ = true;
              close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~FifoUnblocker() {
    stop_ = true;
    thread_.join();
  }
  bool ReaderWasBlocked() const { return reader_blocked_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> reader_blocked_{false};
  std::thread thread_;
};

TEST_F(ImageFileKindTest, AnythingButARegularFileIsRefusedBeforeItIsOpened) {
  std::filesystem::create_directory("dir.hdf");
  std::filesystem::create_directory("plain");
  ASSERT_EQ(mkfifo("pipe.hdf", 0600), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "sock.hdf");
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::filesystem::create_symlink("/dev/null", "null.hdf");
  std::filesystem::create_symlink("pipe.hdf", "link-to-pipe.hdf");
  WriteFile("real.hdf", MakeImage(300));
  std::filesystem::create_symlink("real.hdf", "link.hdf");

  struct Case {
    const char* name;
    const char* kind;  // nullptr: a regular file behind the name, accepted
  };
  const Case cases[] = {
      {"dir.hdf", "a directory"},
      {"plain", "a directory"},
      {"pipe.hdf", "a FIFO (named pipe)"},
      {"pipe", "a FIFO (named pipe)"},  // found through the appended ".hdf"
      {"link-to-pipe.hdf", "a FIFO (named pipe)"},
      {"sock.hdf", "a socket"},
      {"null.hdf", "a character device"},
      {"link.hdf", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.log.clear();
    ui_.boxes.clear();
    engine_.Configure({.image = c.name});
    FifoUnblocker unblocker("pipe.hdf");
    if (c.kind == nullptr) {
      engine_.OpenHdfFile();
      EXPECT_FALSE(engine_.StopRequested());
      EXPECT_EQ(ui_.log.front(), "FileSize is 320");
      continue;
    }
    try {
      engine_.OpenHdfFile();
      ADD_FAILURE() << "OpenHdfFile returned";
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.what(),
                "I/O error: cannot open " + engine_.HdfFileName() + ": it is " + c.kind + ", not a regular file");
    } catch (const ProcessEnded&) {
      ADD_FAILURE() << "ended the process instead of refusing the file";
    }
    EXPECT_FALSE(unblocker.ReaderWasBlocked());
    EXPECT_TRUE(ui_.log.empty());
    EXPECT_TRUE(ui_.boxes.empty());
    EXPECT_FALSE(engine_.HdfFileOpen());
  }
  close(sock);
}

}  // namespace
}  // namespace zandrel::testing
