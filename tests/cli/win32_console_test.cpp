// The Windows console layer of zandrel-cli: what counts as a terminal, the standard
// input read through its reader thread, the console wait, and the port hints in Windows
// terms.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/handover.h"
#include "cli/console.h"
#include "cli/port_info.h"
#include "cli/win32_quick_edit.h"

namespace zandrel::cli {
namespace {

// Standard output pointed at a handle for the length of a scope.
class StandardOutputAs {
 public:
  explicit StandardOutputAs(HANDLE handle) : old_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    SetStdHandle(STD_OUTPUT_HANDLE, handle);
  }
  ~StandardOutputAs() { SetStdHandle(STD_OUTPUT_HANDLE, old_); }

 private:
  HANDLE old_;
};

TEST(Console, FilesPipesAndTheNullDeviceAreNoTerminal) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  char temp_dir[MAX_PATH], temp_name[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, temp_dir), 0u);
  ASSERT_NE(GetTempFileNameA(temp_dir, "zan", 0, temp_name), 0u);
  const HANDLE file = CreateFileA(temp_name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  // NUL is a character device, as a console is, but has no console mode.
  const HANDLE null = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_NE(null, INVALID_HANDLE_VALUE);
  ASSERT_EQ(GetFileType(null), static_cast<DWORD>(FILE_TYPE_CHAR));
  for (const HANDLE handle : {write_end, file, null}) {
    StandardOutputAs redirected(handle);
    EXPECT_FALSE(IsTerminal(StandardStream::Output)) << GetFileType(handle);
  }
  for (const HANDLE handle : {read_end, write_end, file, null}) CloseHandle(handle);
}

// The reader thread takes standard input as it is first looked at: here a pipe that
// gets a console's line and is then closed.
TEST(Console, StandardInputFromAPipeIsWaitedForAndReadToItsEnd) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  SetStdHandle(STD_INPUT_HANDLE, read_end);

  using std::chrono::steady_clock;
  // Nothing typed yet: the wait runs to its deadline.
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(100);
  EXPECT_EQ(WaitForEvents(Watch::EventsAndInput, deadline), Woken::Other);

  std::thread typist([write_end] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    DWORD written = 0;
    WriteFile(write_end, "y\r\n", 3, &written, nullptr);
    CloseHandle(write_end);
  });
  const auto start = steady_clock::now();
  EXPECT_EQ(WaitForEvents(Watch::EventsAndInput, start + std::chrono::seconds(10)), Woken::InputReady);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  std::string got;
  char byte = 0;
  InputRead read;
  while ((read = ReadInputByte(byte)) == InputRead::Byte) got += byte;
  typist.join();
  EXPECT_EQ(read, InputRead::Ended);
  EXPECT_EQ(got, "y\r\n");
  // The end stays ready, so that a wait does not block on it.
  EXPECT_EQ(WaitForEvents(Watch::EventsAndInput, steady_clock::now() + std::chrono::seconds(5)), Woken::InputReady);
}

TEST(Console, AWaitEndsWhenAWorkerHandsACallOver) {
  std::thread worker([] { HandOverQueue::Main().Synchronize([] {}); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForEvents(Watch::Events, start + std::chrono::seconds(10)), Woken::Other);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(HandOverQueue::Main().Drain(), 1u);
  worker.join();
}

TEST(PortOpenHint, SpeaksOfWindowsPortsInWindowsTerms) {
  struct Case {
    DWORD error;
    const char* hint;
  };
  const Case cases[] = {
      {ERROR_ACCESS_DENIED,
       "Hint: another program holds COM7 open; close it there (a terminal program, or another uploader), then try "
       "again."},
      {ERROR_SHARING_VIOLATION,
       "Hint: another program holds COM7 open; close it there (a terminal program, or another uploader), then try "
       "again."},
      {ERROR_FILE_NOT_FOUND,
       "Hint: there is no port COM7. Check Device Manager, under \"Ports (COM & LPT)\", for the name the adapter "
       "was given, or run \"zandrel-cli ports\"."},
      {ERROR_GEN_FAILURE, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PortOpenHint(static_cast<int>(c.error), "COM7"), c.hint) << c.error;
  EXPECT_TRUE(DeviceGroup("COM7").empty());
}

// A console's input mode as the fake console calls see and set it.
DWORD g_console_mode = 0;
bool g_is_console = true;
int g_mode_sets = 0;
BOOL WINAPI FakeGetConsoleMode(HANDLE, LPDWORD mode) {
  if (g_is_console) *mode = g_console_mode;
  return g_is_console;
}
BOOL WINAPI FakeSetConsoleMode(HANDLE, DWORD mode) {
  ++g_mode_sets;
  g_console_mode = mode;
  return TRUE;
}

// QuickEdit is off for the run (a mouse selection would block the progress writes, and
// with them the answers to the recorder), and the console gets its mode back afterwards;
// a console without QuickEdit, or no console at all, is left alone.
TEST(QuickEdit, IsOffForTheRunAndTheModeComesBackAfterwards) {
  const DWORD quick_edit = ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
  struct {
    bool console;
    DWORD before;
    DWORD during;
    int sets;
  } cases[] = {
      {true, quick_edit, quick_edit & ~DWORD{ENABLE_QUICK_EDIT_MODE}, 2},
      // Without ENABLE_EXTENDED_FLAGS the console would ignore the change.
      {true, ENABLE_QUICK_EDIT_MODE | ENABLE_LINE_INPUT, ENABLE_EXTENDED_FLAGS | ENABLE_LINE_INPUT, 2},
      {true, ENABLE_EXTENDED_FLAGS | ENABLE_LINE_INPUT, ENABLE_EXTENDED_FLAGS | ENABLE_LINE_INPUT, 0},
      {false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    g_is_console = c.console;
    g_console_mode = c.before;
    g_mode_sets = 0;
    {
      const QuickEditOff off(nullptr, {FakeGetConsoleMode, FakeSetConsoleMode});
      EXPECT_EQ(g_console_mode, c.during);
    }
    EXPECT_EQ(g_console_mode & ENABLE_QUICK_EDIT_MODE, c.before & ENABLE_QUICK_EDIT_MODE);
    EXPECT_EQ(g_console_mode & ~DWORD{ENABLE_EXTENDED_FLAGS}, c.before & ~DWORD{ENABLE_EXTENDED_FLAGS});
    EXPECT_EQ(g_mode_sets, c.sets);
  }
}

}  // namespace
}  // namespace zandrel::cli
