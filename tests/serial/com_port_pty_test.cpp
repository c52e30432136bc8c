// TComPort and its worker over real pseudo-terminals, driven from the master side while
// this thread pumps the hand-over queue.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "serial/com_port.h"
#include "serial/comm_thread.h"
#include "serial/port_list.h"
#include "tests/serial/pump.h"
#include "tests/serial/status_recorder.h"
#include "tests/support/byte_patterns.h"
#include "tests/support/pty.h"

// The system's thread start, which a test can make fail as a system out of threads does
// (EAGAIN). std::thread starts its threads here: this program's definition comes before
// the C library's.
namespace {
std::atomic<bool> refuse_thread_start{false};
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto kReal = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (refuse_thread_start) return EAGAIN;
  return kReal(thread, attr, start, arg);
}

namespace zandrel {
namespace {

using namespace std::chrono_literals;
using testing::Pattern;
using testing::Pty;
using testing::PumpFor;
using testing::PumpUntil;

std::string AllByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A port set up as the program sets it, open on the slave of its own pty.
class ComPortPtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_.Port = pty_.SlavePath();
    port_.Baud = 115200;
    port_.DataBits = 8;
    port_.Parity = ptNONE;
    port_.StopBits = sbONE;
    port_.ReceiveMode = rmRAW;
    port_.ReceiveCallBack = [this](const ByteString& data) {
      received_ += data;
      ++deliveries_;
    };
  }

  bool ReceiveAtLeast(std::size_t count, std::chrono::milliseconds within = 10s) {
    return PumpUntil([&] { return received_.size() >= count; }, within);
  }

  Pty pty_;
  TComPort port_;
  std::string received_;
  int deliveries_ = 0;
};

TEST_F(ComPortPtyTest, AllByteValuesPassUnchangedBothWays) {
  port_.Open();
  const std::string bytes = AllByteValues();

  ASSERT_TRUE(pty_.Write(bytes));
  ASSERT_TRUE(ReceiveAtLeast(bytes.size()));
  PumpFor(50ms);
  EXPECT_EQ(received_, bytes);

  port_.Send(bytes);
  EXPECT_EQ(pty_.Read(bytes.size(), 10s), bytes);
}

// Far end and port send a mebibyte each at once. With `stall`, the main thread first
// pumps nothing for a while, so the worker sits in its hand-over and both directions back up.
class BurstTest : public ComPortPtyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BurstTest, MebibyteEachWayArrivesWholeAndInOrder) {
  const bool stall = GetParam();
  const std::string to_port = Pattern(1 << 20, 1);
  const std::string from_port = Pattern(1 << 20, 2);
  port_.Open();

  bool wrote = false;
  std::string far_end_got;
  std::thread far_end([&] {
    std::thread reader([&] { far_end_got = pty_.Read(from_port.size(), 30s); });
    wrote = pty_.Write(to_port, 30s);
    reader.join();
  });

  port_.Send(from_port);
  if (stall) std::this_thread::sleep_for(300ms);
  const bool all = ReceiveAtLeast(to_port.size(), 30s);
  far_end.join();

  EXPECT_TRUE(wrote);
  EXPECT_TRUE(all);
  EXPECT_TRUE(received_ == to_port) << "received " << received_.size() << " bytes, differing";
  EXPECT_TRUE(far_end_got == from_port) << "far end got " << far_end_got.size() << " bytes, differing";
}

INSTANTIATE_TEST_SUITE_P(Pumping, BurstTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AfterAStall" : "Throughout"; });

TEST_F(ComPortPtyTest, OpenAndCloseRepeatAndReopen) {
  int opened = 0, closed = 0;
  port_.OnPortOpen = [&](TComPort* sender) { opened += sender == &port_; };
  port_.OnPortClose = [&](TComPort* sender) { closed += sender == &port_; };
  // The counters live in this function: however it ends, the port (closed by the
  // fixture's destructor when still open) must not call back into them once they are gone.
  struct Unhook {
    TComPort& port;
    ~Unhook() {
      port.OnPortOpen = nullptr;
      port.OnPortClose = nullptr;
    }
  } unhook{port_};

  port_.Open();
  port_.Open();
  EXPECT_TRUE(port_.PortOpen());
  EXPECT_EQ(opened, 1);
  port_.Close();
  port_.Close();
  EXPECT_FALSE(port_.PortOpen());
  EXPECT_EQ(closed, 1);

  // The device is released by the time Close returns: the same port opens again at once
  // and carries bytes.
  port_.Open();
  EXPECT_EQ(opened, 2);
  ASSERT_TRUE(pty_.Write("after reopen"));
  EXPECT_TRUE(ReceiveAtLeast(12));
  EXPECT_EQ(received_, "after reopen");
  port_.Close();
  EXPECT_EQ(closed, 2);
}

// The last bytes sent before Close reach the far end even when the port opens again at
// once (an upload right after another): the new opening must not throw away what the
// previous one wrote and the kernel is still handing over to the far end. On a pty that
// hand-over runs a moment later in a kernel work queue, so repeat it many times.
TEST_F(ComPortPtyTest, BytesSentBeforeCloseSurviveAnImmediateReopen) {
  constexpr int kRounds = 400;
  std::string sent;
  for (int round = 0; round < kRounds; ++round) {
    port_.Open();
    const ByteString last(1, static_cast<char>(round % 251));
    port_.Send(last);
    sent += last;
    port_.Close();
  }
  const std::string got = pty_.Read(sent.size(), 5s);
  EXPECT_EQ(got.size(), sent.size()) << "bytes lost at a reopen";
  EXPECT_TRUE(got == sent);
}

// Whether /proc/locks shows a lock on the file behind `path` ("1: FLOCK ... 00:19:5 0 EOF").
bool Locked(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  char id[64];
  std::snprintf(id, sizeof id, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if ((line + " ").find(id) != std::string::npos) return true;
  return false;
}

// What waited before the open is stale and goes; what a far end that answers at once
// sends right after the open (here as soon as the port's lock shows, while the open still
// looks through /proc for other holders of the port) must arrive.
TEST_F(ComPortPtyTest, BytesSentRightAfterTheOpenArriveAndStaleOnesDoNot) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    received_.clear();
    ASSERT_TRUE(pty_.Write("stale"));
    std::thread far_end([&] {
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (!Locked(pty_.SlavePath()) && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      std::this_thread::sleep_for(2ms);
      pty_.Write("hello");
    });
    port_.Open();
    far_end.join();
    ReceiveAtLeast(5, 2s);
    PumpFor(20ms);
    EXPECT_EQ(received_, "hello");
    port_.Close();
  }
}

// The text for the open of a port that this process holds already: its lock on the port
// names it, and the port is refused before it is opened (an open would raise the
// lines of the running opening).
std::string HeldPortText() {
  return "Device or resource busy; held open by process " + std::to_string(getpid()) + " (serial_pty_test)";
}

// Returns why the open failed, as the raised error carries it.
TComErrorInfo ExpectOpenFails(TComPort& port, const std::string& path, const std::string& system_text) {
  bool fired = false;
  TComErrorInfo error;
  port.OnPortOpen = [&](TComPort*) { fired = true; };
  try {
    port.Open();
    ADD_FAILURE() << "opened " << path;
  } catch (const EComError& e) {
    EXPECT_EQ(e.what(), "TCOMPORT : cannot open " + path + "\r" + system_text);
    error = e.Info();
  }
  EXPECT_FALSE(port.PortOpen());
  EXPECT_FALSE(fired);
  port.OnPortOpen = nullptr;
  return error;
}

TEST_F(ComPortPtyTest, HeldPortDoesNotOpenForASecondComponent) {
  port_.Open();
  TComPort second;
  second.Port = pty_.SlavePath();
  ExpectOpenFails(second, pty_.SlavePath(), HeldPortText());
}

TEST_F(ComPortPtyTest, HeldPortDoesNotOpenForASecondProcess) {
  port_.Open();
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports the message it got; it exits with 1 when the port opened.
    close(channel[0]);
    TComPort other;
    other.Port = pty_.SlavePath();
    int code = 1;
    try {
      other.Open();
    } catch (const EComError& e) {
      const std::string message = e.what();
      code = write(channel[1], message.data(), message.size()) == static_cast<ssize_t>(message.size()) ? 0 : 2;
    }
    _exit(code);
  }
  close(channel[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      message.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  close(channel[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child opened the port";
  EXPECT_EQ(message, "TCOMPORT : cannot open " + pty_.SlavePath() + "\r" + HeldPortText());
}

// No worker thread to be had: the open fails with the system's reason, the component stays
// closed, and the device is free again, for this component and for anyone else.
TEST_F(ComPortPtyTest, FailedWorkerStartLeavesThePortClosedAndFree) {
  refuse_thread_start = true;
  const TComErrorInfo error = ExpectOpenFails(port_, pty_.SlavePath(), "Resource temporarily unavailable");
  refuse_thread_start = false;
  EXPECT_EQ(error.code, EAGAIN);
  std::vector<std::string> listed;
  ListComPorts(listed, {pty_.SlavePath()});
  EXPECT_EQ(listed, std::vector<std::string>{pty_.SlavePath()}) << "the device is still held";
  port_.Close();  // closing a port that never opened does nothing
  port_.Open();   // and the same component opens it now
  EXPECT_TRUE(port_.PortOpen());
  ASSERT_TRUE(pty_.Write("ok"));
  EXPECT_TRUE(ReceiveAtLeast(2));
  EXPECT_EQ(received_, "ok");
}

TEST(ComPortOpen, MissingDeviceGivesTheSystemText) {
  TComPort port;
  port.Port = "/dev/zandrel-no-such-port";
  const TComErrorInfo error = ExpectOpenFails(port, port.Port, "No such file or directory");
  EXPECT_EQ(error.code, ENOENT);
}

// Processes that open a port plainly, as a terminal program or a modem manager does:
// without a lock or the exclusive mode. Each runs under a command name of its own, holds
// nothing else of ours (but farEnd, when given, as the far end of a pty would) and keeps
// the port open until Release.
class PlainHolders {
 public:
  PlainHolders(const std::string& path, const std::vector<std::string>& names, int far_end = -1) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0) throw std::runtime_error("pipe");
    for (const auto& name : names) {
      const pid_t pid = fork();
      if (pid < 0) throw std::runtime_error("fork");
      if (pid == 0) {
        dup2(release_[0], 0);
        dup2(ready[1], 1);
        if (far_end >= 0) dup2(far_end, 3);
        close_range(far_end >= 0 ? 4 : 3, ~0u, 0);
        prctl(PR_SET_NAME, name.c_str());
        const char opened = open(path.c_str(), O_RDWR | O_NOCTTY) >= 0;
        [[maybe_unused]] ssize_t n = write(1, &opened, 1);
        close(1);
        char byte;
        while (read(0, &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
      }
      by_pid_.emplace_back(pid, name);
    }
    close(ready[1]);
    close(release_[0]);
    char opened = 0;
    for (std::size_t i = 0; i < names.size() && read(ready[0], &opened, 1) == 1 && opened; ++i) ++opened_;
    close(ready[0]);
    std::sort(by_pid_.begin(), by_pid_.end());
  }
  ~PlainHolders() { Release(); }

  bool AllOpened() const { return opened_ == by_pid_.size(); }
  // "process 3140 (minicom), process 3152 (cu)"
  std::string Named() const {
    std::string text;
    for (const auto& [pid, name] : by_pid_)
      text += (text.empty() ? "process " : ", process ") + std::to_string(pid) + " (" + name + ")";
    return text;
  }
  // Ends the processes and waits for them.
  void Release() {
    if (release_[1] < 0) return;
    close(release_[1]);
    release_[1] = -1;
    for (const auto& holder : by_pid_) waitpid(holder.first, nullptr, 0);
  }

 private:
  int release_[2] = {-1, -1};
  std::vector<std::pair<pid_t, std::string>> by_pid_;
  std::size_t opened_ = 0;
};

// The lock and the exclusive mode do not keep out a process that had the port open
// already, and it would read what the recorder sends us: such a port is refused as busy,
// with its holders named, and left out of the port list until they have closed it.
TEST_F(ComPortPtyTest, PortOpenedPlainlyElsewhereIsRefusedAndNamesItsHolders) {
  const std::vector<std::string> cases[] = {{"minicom"}, {"holder-one", "holder-two"}};
  for (const auto& names : cases) {
    SCOPED_TRACE(names.front());
    PlainHolders holders(pty_.SlavePath(), names);
    ASSERT_TRUE(holders.AllOpened());
    std::vector<std::string> listed;
    ListComPorts(listed, {pty_.SlavePath()});
    EXPECT_EQ(listed, std::vector<std::string>{});

    const std::string reason = "Device or resource busy; held open by " + holders.Named();
    const TComErrorInfo error = ExpectOpenFails(port_, pty_.SlavePath(), reason);
    EXPECT_EQ(error.code, EBUSY);
    EXPECT_EQ(error.text, reason);

    holders.Release();
    EXPECT_NO_THROW(port_.Open());
    port_.Close();
  }
}

// The far end of a pty that holds the slave as well (socat does, to keep the line up)
// does not read from it: the port is free.
TEST_F(ComPortPtyTest, PtyFarEndHoldingTheSlaveTooLeavesThePortFree) {
  PlainHolders far_end(pty_.SlavePath(), {"far-end"}, pty_.Master());
  ASSERT_TRUE(far_end.AllOpened());
  std::vector<std::string> listed;
  ListComPorts(listed, {pty_.SlavePath()});
  EXPECT_EQ(listed, std::vector<std::string>{pty_.SlavePath()});
  port_.Open();
  ASSERT_TRUE(pty_.Write("through"));
  EXPECT_TRUE(ReceiveAtLeast(7));
}

TEST_F(ComPortPtyTest, HeldPortIsNotListed) {
  Pty other;
  const std::vector<std::string> candidates = {other.SlavePath(), pty_.SlavePath(), "/dev/zandrel-no-such-port"};
  std::vector<std::string> expected_free = {other.SlavePath(), pty_.SlavePath()};
  std::sort(expected_free.begin(), expected_free.end(), NaturalLess);

  port_.Open();
  std::vector<std::string> listed = {"kept"};
  ListComPorts(listed, candidates);
  EXPECT_EQ(listed, (std::vector<std::string>{"kept", other.SlavePath()}));

  port_.Close();
  listed.clear();
  ListComPorts(listed, candidates);
  EXPECT_EQ(listed, expected_free);
  // Listing released what it probed.
  EXPECT_NO_THROW(port_.Open());
}

TEST_F(ComPortPtyTest, CloseWhileAHandOverIsPendingDeliversNothing) {
  port_.Open();
  ASSERT_TRUE(pty_.Write("pending"));
  // The worker has queued its hand-over and waits for this thread.
  ASSERT_TRUE(HandOverQueue::Main().WaitUntil(std::chrono::steady_clock::now() + 10s));
  port_.Close();
  EXPECT_EQ(deliveries_, 0);
  EXPECT_FALSE(port_.PortOpen());
  EXPECT_EQ(HandOverQueue::Main().Drain(), 0u);
  EXPECT_NO_THROW(port_.Open());
}

// The engine's wait, as ReceiveByte makes it: what waits is read at once, then the wait
// is on the port's readiness beside the hand-over queue (on the queue alone once the port
// has none to give). Returns how many hand-overs ran.
std::size_t ReadAsTheEngineDoes(TComPort& port, const std::function<bool()>& done,
                                std::chrono::milliseconds within = 20s) {
  auto& queue = HandOverQueue::Main();
  std::size_t hand_overs = 0;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    hand_overs += queue.Drain();
    port.ReceiveWaiting();
    if (done()) break;
    const auto until = std::min(deadline, std::chrono::steady_clock::now() + 100ms);
    if (const std::optional<NativeWaitable> ready = port.InputReadiness()) {
      WaitForWakeOrReady(queue.Ready(), *ready, until);
      port.ReceiveWaiting();
    } else {
      queue.WaitUntil(until);
    }
  }
  return hand_overs + queue.Drain();
}

// The main thread reads the port itself once it asks for what waits: the worker then
// hands over nothing for received bytes, and a byte wakes the main thread alone. Events
// the worker still hands over (here injected modem-line changes, thrown in between at
// random) read what waits as ever. Every byte arrives once, in order, whichever read
// took it.
TEST_F(ComPortPtyTest, AReaderOfItsOwnTakesEveryByteOnceAndInOrder) {
  EXPECT_FALSE(port_.InputReadiness());
  port_.ReceiveWaiting();  // closed: nothing
  port_.Open();
  EXPECT_FALSE(port_.InputReadiness()) << "nothing to wait on before the reading is taken over";
  port_.ReceiveWaiting();
  ASSERT_TRUE(port_.InputReadiness());

  const std::string bytes = Pattern(200000, 7);
  constexpr int kEvents = 40;
  std::thread far_end([&] {
    std::minstd_rand random(11);
    int events = 0;
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t piece = std::min<std::size_t>(bytes.size() - at, 1 + random() % 700);
      ASSERT_TRUE(pty_.Write(bytes.substr(at, piece)));
      at += piece;
      if (random() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
      if (events < kEvents && random() % 16 == 0) {
        port_.Worker()->InjectEvent(EV_CTS, 0);
        ++events;
      }
    }
  });
  const std::size_t hand_overs = ReadAsTheEngineDoes(port_, [&] { return received_.size() >= bytes.size(); });
  far_end.join();
  PumpFor(50ms);
  port_.ReceiveWaiting();
  EXPECT_EQ(received_.size(), bytes.size());
  EXPECT_TRUE(received_ == bytes) << "bytes lost, doubled or out of order";
  // The injected events (merged where they came together), and the wait of the worker's
  // that was running as the reading was taken over.
  EXPECT_LE(hand_overs, static_cast<std::size_t>(kEvents) + 1) << "the worker handed received bytes over";
  port_.Close();
  EXPECT_FALSE(port_.InputReadiness());
}

// A far end that hangs up while the main thread reads for itself: what it sent first
// arrives, the port is reported lost through the worker, the reading goes back to the
// worker, and the wait neither spins nor waits on a readiness that would end it at once.
TEST_F(ComPortPtyTest, AHangUpGivesTheReadingBackToTheWorker) {
  port_.Open();
  port_.ReceiveWaiting();
  ASSERT_TRUE(port_.InputReadiness());
  ASSERT_TRUE(pty_.Write("abc"));
  ReadAsTheEngineDoes(port_, [&] { return received_.size() >= 3; });
  EXPECT_EQ(received_, "abc");

  const double cpu_before = ProcessCpuSeconds();
  pty_.CloseMaster();
  ReadAsTheEngineDoes(port_, [&] { return port_.LostError().code != 0; });
  EXPECT_NE(port_.LostError().code, 0);
  // The wait goes on for a while, as one that does not look at the loss would: on the
  // hand-overs alone once it found the port ready with nothing to read.
  ReadAsTheEngineDoes(
      port_, [] { return false; }, 300ms);
  EXPECT_FALSE(port_.InputReadiness()) << "a hung-up port is left to the worker";
  EXPECT_LT(ProcessCpuSeconds() - cpu_before, 0.25) << "the wait spun";
  EXPECT_EQ(received_, "abc");
  port_.Close();
}

TEST_F(ComPortPtyTest, SendAfterCloseWritesNothing) {
  // Keep the slave open after the port closes so the master can still read.
  const int observer = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(observer, 0);
  port_.Open();
  port_.Send("");
  port_.Send("live");
  EXPECT_EQ(pty_.Read(4, 10s), "live");
  port_.Close();
  port_.Send("dead");
  EXPECT_EQ(pty_.Read(1, 300ms), "");
  close(observer);
}

TEST_F(ComPortPtyTest, FarEndClosingNeitherSpinsNorBlocksClose) {
  port_.Open();
  ASSERT_TRUE(pty_.Write("last words"));
  ASSERT_TRUE(ReceiveAtLeast(10));
  pty_.CloseMaster();

  const double before = ProcessCpuSeconds();
  PumpFor(1s);
  const double used = ProcessCpuSeconds() - before;
  EXPECT_LT(used, 0.2) << "CPU seconds used in one idle second after the far end closed";

  port_.Send("into the void");
  const auto start = std::chrono::steady_clock::now();
  port_.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(received_, "last words");
}

// A far end that never reads: what the port could not write by the close is dropped after
// a short while, rather than holding the main thread for as long as the line would need.
TEST_F(ComPortPtyTest, CloseDropsABacklogTheFarEndDoesNotRead) {
  port_.Open();
  // More than the pty's buffers hold, so most of it stays queued in the port: at 115200
  // baud the line would need about 25 s for it.
  port_.Send(Pattern(256 << 10, 3));
  const auto start = std::chrono::steady_clock::now();
  port_.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_NO_THROW(port_.Open());
}

// The worker's poll fails for good. The port stays open and held until Close: the main
// thread still writes through the descriptor, which must not be closed (and its number
// handed out again) under it.
TEST_F(ComPortPtyTest, FailedWaitKeepsThePortOpenUntilClose) {
  port_.Open();
  HandOverQueue::Main();  // made now, as it needs a descriptor of its own
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  {
    // The worker polls three descriptors; under a limit of two its poll fails (EINVAL)
    // at once, or, when it is already waiting, after the next byte from the far end.
    struct Restore {
      rlimit limit;
      ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{was};
    rlimit low = was;
    low.rlim_cur = 2;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    ASSERT_TRUE(pty_.Write("x"));
    PumpFor(200ms);  // runs the hand-over of that byte, after which the worker polls again
  }
  TComPort second;
  second.Port = pty_.SlavePath();
  EXPECT_THROW(second.Open(), EComError) << "the port was released while open";
  port_.Send("still open");
  EXPECT_EQ(pty_.Read(10, 5s), "still open");
  port_.Close();
  EXPECT_NO_THROW(port_.Open());
}

// Modem-line and error events along the whole way: the worker's hand-over, HandleEvents
// and the component's handler slots. A pty has no modem lines, so the worker is handed
// the event masks.
TEST_F(ComPortPtyTest, StatusEventsReachTheHandlerSlotsInOrderUntilClose) {
  std::vector<std::string> calls;
  testing::RecordStatusEvents(port_, calls);
  port_.Open();

  port_.Worker()->InjectEvent(EV_CTS, 0);
  ASSERT_TRUE(PumpUntil([&] { return calls.size() >= 1; }));
  port_.Worker()->InjectEvent(EV_RING | EV_ERR | EV_RLSD | EV_DSR, MS_DSR_ON | MS_RING_ON);
  ASSERT_TRUE(PumpUntil([&] { return calls.size() >= 5; }));
  PumpFor(50ms);
  EXPECT_EQ(calls, (std::vector<std::string>{"CTS+", "DSR-", "RLSD+", "RING-", "ERR"}));
  EXPECT_EQ(received_, "");

  // An event the worker is handing over as the port closes reaches no handler.
  port_.Worker()->InjectEvent(EV_CTS | EV_ERR, 0);
  ASSERT_TRUE(HandOverQueue::Main().WaitUntil(std::chrono::steady_clock::now() + 10s));
  port_.Close();
  PumpFor(50ms);
  EXPECT_EQ(calls.size(), 5u);
}

// The settings as the device holds them, read through a second descriptor that was open
// before the port (so its exclusivity does not keep it out). A pty keeps the speed, the
// stop bits and the parity kind (PARODD, CMSPAR), but forces CS8 and clears PARENB
// itself, so those two are not looked at.
struct LineCase {
  std::uint32_t baud;
  std::uint8_t data_bits;
  TParity parity;
  TStopBit stop_bits;
  speed_t speed;
  tcflag_t parity_kind, stop_flag;
};

class LineSettingsTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineSettingsTest, ReachTheDeviceRaw) {
  const auto& c = GetParam();
  Pty pty;
  const int observer = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(observer, 0);
  TComPort port;
  port.Port = pty.SlavePath();
  port.Baud = c.baud;
  port.DataBits = c.data_bits;
  port.Parity = c.parity;
  port.StopBits = c.stop_bits;
  port.Open();

  termios t{};
  ASSERT_EQ(tcgetattr(observer, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), c.speed);
  EXPECT_EQ(cfgetispeed(&t), c.speed);
  EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), c.parity_kind);
  EXPECT_EQ(t.c_cflag & CSTOPB, c.stop_flag);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD | CRTSCTS), tcflag_t(CLOCAL | CREAD));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | INPCK), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  port.Close();
  close(observer);
}

INSTANTIATE_TEST_SUITE_P(Frames, LineSettingsTest,
                         ::testing::Values(LineCase{115200, 8, ptNONE, sbONE, B115200, 0, 0},
                                           LineCase{9600, 7, ptEVEN, snTWO, B9600, 0, CSTOPB},
                                           LineCase{57600, 8, ptODD, sbONE, B57600, PARODD, 0},
                                           LineCase{19200, 5, ptMARK, sbONE5, B19200, PARODD | CMSPAR, CSTOPB},
                                           LineCase{38400, 6, ptSPACE, sbONE, B38400, CMSPAR, 0},
                                           // A rate the line cannot take leaves the initial 9600 in place.
                                           LineCase{12345, 9, ptNONE, sbONE, B9600, 0, 0}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// The worker alone: a stop must end it whether it comes before or after the start.
class StopOrderTest : public ::testing::TestWithParam<bool> {};

TEST_P(StopOrderTest, StopEndsTheWorkerAndReleasesTheDevice) {
  const bool stop_before_start = GetParam();
  Pty pty;
  {
    TCommThread worker(pty.SlavePath());
    ASSERT_TRUE(worker.IsOpen());
    if (stop_before_start) {
      worker.StopThread();
      worker.Resume();
    } else {
      worker.Resume();
      worker.StopThread();
    }
    worker.WaitFor();
    TCommThread again(pty.SlavePath());
    EXPECT_TRUE(again.IsOpen()) << "device still held after WaitFor: " << again.OpenError().text;
  }
}

INSTANTIATE_TEST_SUITE_P(Worker, StopOrderTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "StopFirst" : "StartFirst"; });

// rmTERM over the line, one receive event per far-end write.
TEST_F(ComPortPtyTest, TermModeDeliversOnePiecePerReceiveEvent) {
  port_.ReceiveMode = rmTERM;
  std::vector<std::string> pieces;
  port_.ReceiveCallBack = [&](const ByteString& data) { pieces.push_back(data); };
  port_.Open();

  struct Step {
    std::string far_end;
    std::vector<std::string> delivered_so_far;
  };
  const Step steps[] = {
      {"AB\r\nCD\r\nEF", {"AB\r\n"}},
      {"\r\n", {"AB\r\n", "CD\r\n"}},
      {"G", {"AB\r\n", "CD\r\n", "EF\r\n"}},
      {"H", {"AB\r\n", "CD\r\n", "EF\r\n"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.far_end);
    ASSERT_TRUE(pty_.Write(step.far_end));
    PumpUntil([&] { return pieces.size() >= step.delivered_so_far.size(); });
    PumpFor(100ms);
    EXPECT_EQ(pieces, step.delivered_so_far);
  }

  // Held-back bytes survive a close and open: "GH" is the front of the next piece.
  port_.Close();
  port_.Open();
  ASSERT_TRUE(pty_.Write("I\r\n"));
  PumpUntil([&] { return pieces.size() >= 4; });
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces.back(), "GHI\r\n");
}

TEST_F(ComPortPtyTest, BytesWithoutReceiveCallBackAreLost) {
  port_.ReceiveCallBack = nullptr;
  port_.Open();
  ASSERT_TRUE(pty_.Write("dropped"));
  PumpFor(200ms);
  port_.ReceiveCallBack = [&](const ByteString& data) { received_ += data; };
  ASSERT_TRUE(pty_.Write("kept"));
  ASSERT_TRUE(ReceiveAtLeast(4));
  EXPECT_EQ(received_, "kept");
}

}  // namespace
}  // namespace zandrel
