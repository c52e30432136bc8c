// The worker (TCommThread) over a fake device, on every platform: what it does when the
// device behaves as a pty never does. An event with nothing to read, a read that gives
// less than the count, a write refused, a device that goes away, waits that keep ending
// for nothing, a line that does not drain at the close. Each test states what the worker
// does in that case today.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serial/comm_thread.h"
#include "tests/serial/fake_device.h"
#include "tests/serial/pump.h"

namespace zandrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeDevice;
using testing::PumpFor;
using testing::PumpUntil;

// "CTS|ERR" for an event mask.
std::string EventNames(std::uint32_t mask) {
  static const struct {
    std::uint32_t bit;
    const char* name;
  } kNames[] = {{EV_RXCHAR, "RXCHAR"}, {EV_CTS, "CTS"}, {EV_DSR, "DSR"},
                {EV_RLSD, "RLSD"},     {EV_ERR, "ERR"}, {EV_RING, "RING"}};
  std::string names;
  for (const auto& n : kNames)
    if (mask & n.bit) names += (names.empty() ? "" : "|") + std::string(n.name);
  return names;
}

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
  return text;
}

// What a wait of the device reports.
TDeviceWait Reported(std::uint32_t events, std::optional<std::uint32_t> modem_status = std::nullopt) {
  TDeviceWait wait;
  wait.events = events;
  wait.ModemStatus = modem_status;
  return wait;
}

TDeviceWait Vanished() {
  TDeviceWait wait;
  wait.gone = true;
  return wait;
}

// A worker over a fake device, with the component's two handlers standing in as
// recorders: the receive handler reads what it is told is waiting, as the component's
// does, and notes "rx TOLD 'WHAT IT READ'"; the status handler notes "status BITS WORD".
struct Rig {
  Rig() : Rig(std::make_unique<FakeDevice>()) {}

  // Stops the worker and waits for it; returns how long that took.
  Clock::duration Close() {
    const auto start = Clock::now();
    worker.StopThread();
    worker.WaitFor();
    return Clock::now() - start;
  }

  FakeDevice& device;  // owned by the worker
  TCommThread worker;
  std::vector<std::string> calls;

 private:
  explicit Rig(std::unique_ptr<FakeDevice> fake) : device(*fake), worker(std::move(fake)) {
    worker.FOnReceive = [this](std::uint32_t count) {
      std::string bytes(count, '\0');
      bytes.resize(worker.ReadData(bytes.data(), count));
      calls.push_back("rx " + std::to_string(count) + " '" + bytes + "'");
    };
    worker.FOnStatus = [this](std::uint32_t mask, std::uint32_t modem) {
      calls.push_back("status " + EventNames(mask) + " " + Hex(modem));
    };
  }
};

// Pumps until the worker has made `count` waits, so that what it did before the last of
// them is over.
bool WaitsReach(const Rig& rig, std::size_t count) {
  return PumpUntil([&] { return rig.device.Waits().size() >= count; });
}

struct EventCase {
  const char* title;
  std::string input;
  std::vector<TDeviceWait> reports;
  std::vector<std::string> calls;
};

// Each wait's result reaches the handlers as one hand-over: receive first, with the count
// waiting at that moment (0 as well), then the other bits with the modem word the wait
// sampled (the last one sampled when this wait had none).
TEST(WorkerOverAFakeDevice, EachReportedEventIsOneHandOverAsReported) {
  const EventCase cases[] = {
      {"an event with no bytes waiting still calls the receive handler, with 0",
       "",
       {Reported(EV_RXCHAR), Reported(EV_RXCHAR)},
       {"rx 0 ''", "rx 0 ''"}},
      {"bytes and a line change together: receive first, then the line without RXCHAR",
       "ab",
       {Reported(EV_RXCHAR | EV_CTS, MS_DSR_ON)},
       {"rx 2 'ab'", "status CTS 0x20"}},
      {"a wait that sampled no lines leaves the word of the one before",
       "",
       {Reported(EV_ERR, MS_RING_ON), Reported(EV_DSR)},
       {"status ERR 0x40", "status DSR 0x40"}},
      {"a wait that ended for nothing hands nothing over", "", {{}, Reported(EV_RLSD)}, {"status RLSD 0x00"}},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.title);
    Rig rig;
    rig.device.SetInput(c.input);
    for (const TDeviceWait& report : c.reports) rig.device.Report(report);
    rig.worker.Resume();
    // One wait for each report, and the one the worker then blocks in.
    ASSERT_TRUE(WaitsReach(rig, c.reports.size() + 1));
    PumpFor(20ms);
    EXPECT_EQ(rig.calls, c.calls);
    rig.Close();
  }
}

// The count runs ahead of what a read gives (the driver's count is more than one read
// returns): the receive handler is told the count, gets what the read gave, and the rest
// waits in the device until the device reports another event. The worker reads nothing
// by itself.
// After every event, whatever its bits, the worker reads until the input queue is empty:
// a driver whose events come only on the edge (one EV_RXCHAR for a burst, or bytes that
// came with another event) and whose reads are short still delivers every byte, at that
// one event.
// Once the main thread reads for itself, the worker's waits leave received bytes alone,
// from the wait after the one that was running; they still watch the port for everything
// else, whose events come through as ever. Given back, the reading is the worker's again
// at once (it is woken for it) and for the rest of the opening. A device with nothing to
// wait on (Windows) keeps the worker's reading.
TEST(WorkerOverAFakeDevice, TheReadingTakenOverIsLeftAloneUntilGivenBack) {
  {
    Rig plain;
    plain.worker.Resume();
    plain.worker.TakeInput();
    EXPECT_FALSE(plain.worker.InputTaken()) << "a device without readiness";
    plain.Close();
  }
  Rig rig;
  WakeUp readiness;
  rig.device.SetInputReadiness(readiness.Native());
  rig.worker.Resume();
  ASSERT_TRUE(WaitsReach(rig, 1));
  rig.worker.TakeInput();
  EXPECT_TRUE(rig.worker.InputTaken());
  rig.device.SetInput("ab");
  rig.worker.InjectEvent(EV_CTS, MS_CTS_ON);
  ASSERT_TRUE(WaitsReach(rig, 2));
  ASSERT_TRUE(PumpUntil([&] { return rig.calls.size() >= 2; }));
  // A hand-over for something else still reads what waits.
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"rx 2 'ab'", "status CTS 0x10"}));

  rig.worker.GiveInputBack();
  EXPECT_FALSE(rig.worker.InputTaken());
  ASSERT_TRUE(WaitsReach(rig, 3));
  rig.worker.TakeInput();
  EXPECT_FALSE(rig.worker.InputTaken()) << "given back for the rest of the opening";
  rig.Close();

  const std::vector<TWaitFor> waits = rig.device.Waits();
  ASSERT_GE(waits.size(), 3u);
  EXPECT_FALSE(waits[0].leave_input) << "the wait that ran as the reading was taken over";
  EXPECT_TRUE(waits[1].leave_input);
  EXPECT_TRUE(waits[1].port_events);
  EXPECT_FALSE(waits[2].leave_input);
  EXPECT_TRUE(waits[2].port_events);
}

TEST(WorkerOverAFakeDevice, EveryByteArrivesAtOneEdgeEventDespiteShortReads) {
  const struct {
    const char* title;
    std::uint32_t event;
    std::uint32_t per_read;
    std::vector<std::string> calls;
  } kCases[] = {
      {"rx, short reads", EV_RXCHAR, 4, {"rx 10 '0123'", "rx 6 '4567'", "rx 2 '89'"}},
      {"rx, one read", EV_RXCHAR, UINT32_MAX, {"rx 10 '0123456789'"}},
      {"only a line event", EV_CTS, 3, {"rx 10 '012'", "status CTS 0x00", "rx 7 '345'", "rx 4 '678'", "rx 1 '9'"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.title);
    Rig rig;
    rig.device.SetInput("0123456789", c.per_read);
    rig.device.Report(Reported(c.event, 0));
    rig.worker.Resume();
    ASSERT_TRUE(WaitsReach(rig, 2));
    PumpFor(50ms);
    EXPECT_EQ(rig.calls, c.calls);
    EXPECT_EQ(rig.device.InputWaiting(), 0u);
    rig.Close();
  }
}

struct WriteCase {
  const char* title;
  std::vector<FakeDevice::WriteStep> plan;  // then every write takes all
  std::uint32_t first_taken;                // WriteData's result for "abcdef"
  std::vector<std::size_t> offers;          // what each Write was offered, "gh" the last
  std::string written;
};

// WriteData("abcdef"), then WriteData("gh"). What the device does not take is queued and
// offered again when it has room; when the device refuses, what was queued is dropped,
// never offered again, and reported to nobody; the next bytes are offered as ever.
TEST(WorkerOverAFakeDevice, WhatTheDeviceDoesNotTakeIsOfferedAgainAndARefusalDropsIt) {
  const WriteCase cases[] = {
      {"part taken, the rest when there is room", {FakeDevice::Take(3)}, 3, {6, 3, 2}, "abcdefgh"},
      {"part taken, the rest refused", {FakeDevice::Take(3), FakeDevice::Refuse()}, 3, {6, 3, 2}, "abcgh"},
      {"refused at once", {FakeDevice::Refuse()}, 0, {6, 2}, "gh"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.title);
    Rig rig;
    rig.device.PlanWrites(c.plan);
    rig.worker.Resume();
    EXPECT_EQ(rig.worker.WriteData("abcdef", 6), c.first_taken);
    ASSERT_TRUE(PumpUntil([&] { return rig.device.WriteOffers().size() >= c.offers.size() - 1; }));
    PumpFor(50ms);
    EXPECT_EQ(rig.worker.WriteData("gh", 2), 2u);
    PumpFor(50ms);
    EXPECT_EQ(rig.device.WriteOffers(), c.offers);
    EXPECT_EQ(rig.device.Written(), c.written);
    EXPECT_EQ(rig.calls, std::vector<std::string>{});
    rig.Close();
  }
}

// The device goes away while bytes are queued for it. The worker drops them, hands
// nothing over for it, and waits on (for its wake-up: injected events still come
// through) until the stop; the close then neither drains nor purges, it only closes.
TEST(WorkerOverAFakeDevice, ADeviceThatVanishesIsLeftAloneUntilTheClose) {
  Rig rig;
  rig.device.PlanWrites({}, FakeDevice::Take(0));  // the line does not move
  rig.device.SetOutputQueued(1000);                // and the driver holds a backlog
  rig.worker.SetParams(115200, 8, ptNONE, sbONE);
  rig.worker.Resume();
  EXPECT_EQ(rig.worker.WriteData("queued", 6), 0u);
  ASSERT_TRUE(PumpUntil([&] {
    const auto waits = rig.device.Waits();
    return !waits.empty() && waits.back().output;
  })) << "the worker never waited for room for its queue";

  const std::size_t waits_before = rig.device.Waits().size();
  rig.device.Report(Vanished());
  ASSERT_TRUE(WaitsReach(rig, waits_before + 1));
  PumpFor(50ms);
  EXPECT_EQ(rig.calls, std::vector<std::string>{});
  // The queue is gone: the worker no longer waits for room for it, nor offers it again.
  EXPECT_FALSE(rig.device.Waits().back().output);
  EXPECT_TRUE(rig.device.Waits().back().port_events);
  EXPECT_EQ(rig.device.WriteOffers(), std::vector<std::size_t>{6});

  rig.worker.InjectEvent(EV_RING, MS_RING_ON);
  ASSERT_TRUE(PumpUntil([&] { return !rig.calls.empty(); }));
  EXPECT_EQ(rig.calls, std::vector<std::string>{"status RING 0x40"});

  // Nothing asked of the device but its close, where the backlog would otherwise have
  // been waited for.
  EXPECT_LT(rig.Close(), 1s);
  EXPECT_EQ(rig.device.CloseCalls(), std::vector<std::string>{"close"});
}

// What the device's close reports (a driver that kept an operation it was told to end)
// is what the worker tells after it has ended; a clean close tells nothing.
TEST(WorkerOverAFakeDevice, TheClosesReportIsPassedOn) {
  for (const TComErrorInfo& report : {TComErrorInfo{}, TComErrorInfo{995, "the driver did not release COM7 (x)"}}) {
    SCOPED_TRACE(report.text);
    Rig rig;
    rig.device.SetCloseReport(report);
    rig.worker.Resume();
    ASSERT_TRUE(WaitsReach(rig, 1));
    rig.Close();
    EXPECT_EQ(rig.worker.CloseReport().code, report.code);
    EXPECT_EQ(rig.worker.CloseReport().text, report.text);
  }
}

// On Windows I/O belongs to the thread that started it, and a thread whose operation the
// driver never gave back cannot end until the system gives up on it (minutes, for an
// IRP the driver does not complete). A close that reports such an operation lets the
// worker's thread go instead of waiting for its end, and the worker can be destroyed
// while that thread still ends; a clean close still waits for it.
TEST(WorkerOverAFakeDevice, ACloseThatReportsAKeptOperationDoesNotWaitForTheThreadsEnd) {
  auto hold = std::make_shared<testing::ThreadEndHold>();
  {
    Rig rig;
    // Held in a thread_local's end, which on Windows runs under the loader lock: every
    // other thread's start and end waits for it too, so the hold is kept short.
    rig.device.HoldThreadEnds(hold, 6s);
    rig.device.SetCloseReport({995,
                               "the driver did not release COM7 (a cancelled wait for port events did not end "
                               "within 2 s)"});
    rig.worker.Resume();
    ASSERT_TRUE(WaitsReach(rig, 1));
    EXPECT_LT(rig.Close(), 4s);
    EXPECT_EQ(rig.worker.CloseReport().code, 995);
    EXPECT_FALSE(hold->Ended(0ms)) << "the thread ended before the close returned: nothing was shown";
  }
  hold->Release();
  EXPECT_TRUE(hold->Ended(30s));

  // A clean close waits for the thread's end.
  auto clean_hold = std::make_shared<testing::ThreadEndHold>();
  Rig rig;
  rig.device.HoldThreadEnds(clean_hold, 200ms);
  rig.worker.Resume();
  ASSERT_TRUE(WaitsReach(rig, 1));
  rig.Close();
  EXPECT_TRUE(clean_hold->Ended(0ms));
}

// A wait that keeps ending for nothing (on Windows, a WaitCommEvent aborted under it) is
// made again at once, for port events as before, and nothing is handed over; but a run
// of kAbortedRunLimit of them in a row is a driver that aborts every wait: the device is
// taken as gone, with the abort's text, instead of spinning the worker. The stop still
// ends the worker either way.
TEST(WorkerOverAFakeDevice, AWaitThatKeepsEndingForNothingIsMadeAgainUntilTheRunIsTooLong) {
  const struct {
    int aborted;
    bool gone;
  } kCases[] = {{kAbortedRunLimit - 1, false}, {kAbortedRunLimit, true}, {5 * kAbortedRunLimit, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.aborted);
    Rig rig;
    TDeviceWait aborted;
    aborted.error = {995, "The I/O operation has been aborted"};
    for (int i = 0; i < c.aborted; ++i) rig.device.Report(aborted);
    const auto start = Clock::now();
    rig.worker.Resume();
    const int made = c.gone ? kAbortedRunLimit + 1 : c.aborted + 1;
    ASSERT_TRUE(WaitsReach(rig, static_cast<std::size_t>(made)));
    // No pause between them: all of them take a small part of a second.
    EXPECT_LT(Clock::now() - start, 1s);
    PumpFor(20ms);
    EXPECT_EQ(rig.calls, std::vector<std::string>{});
    const TComErrorInfo lost = rig.worker.LostError();
    if (c.gone) {
      EXPECT_EQ(lost.code, 995);
      EXPECT_NE(lost.text.find("The I/O operation has been aborted"), std::string::npos) << lost.text;
      EXPECT_NE(lost.text.find("100 waits in a row"), std::string::npos) << lost.text;
    } else {
      EXPECT_EQ(lost.code, 0) << lost.text;
      const std::vector<TWaitFor> waits = rig.device.Waits();
      ASSERT_EQ(waits.size(), static_cast<std::size_t>(made)) << "waits without anything having happened";
      for (const TWaitFor& w : waits) EXPECT_TRUE(w.port_events && !w.output);
    }
    EXPECT_LT(rig.Close(), 1s);
  }
}

// The device vanishing in the middle of an exchange: the bytes that came before it still
// arrive, and then the worker tells why it went (the failing call and its text), whether
// a wait or a refused write found it.
TEST(WorkerOverAFakeDevice, ADeviceThatVanishesMidExchangeTellsWhy) {
  for (const bool by_write : {false, true}) {
    SCOPED_TRACE(by_write ? "found by a write" : "found by a wait");
    Rig rig;
    rig.worker.Resume();
    rig.device.SetInput("ab");
    rig.device.Report(Reported(EV_RXCHAR));
    ASSERT_TRUE(PumpUntil([&] { return !rig.calls.empty(); }));
    EXPECT_EQ(rig.calls, std::vector<std::string>{"rx 2 'ab'"});
    EXPECT_EQ(rig.worker.LostError().code, 0);

    const TComErrorInfo why{5, "Input/output error"};
    if (by_write) {
      rig.device.PlanWrites({}, FakeDevice::Refuse(why));
      rig.worker.WriteData("x", 1);
    } else {
      TDeviceWait vanished = Vanished();
      vanished.error = why;
      rig.device.Report(vanished);
    }
    ASSERT_TRUE(PumpUntil([&] { return rig.worker.LostError().code != 0; })) << "the loss was never told";
    EXPECT_EQ(rig.worker.LostError().code, why.code);
    EXPECT_EQ(rig.worker.LostError().text, why.text);
    EXPECT_LT(rig.Close(), 1s);
  }
}

// Events injected before the worker takes them come together, and together with what
// the device reported at the same wake: one hand-over, the injected modem word in place
// of the sampled one.
TEST(WorkerOverAFakeDevice, InjectedEventsMergeWithTheDevicesIntoOneHandOver) {
  Rig rig;
  rig.worker.InjectEvent(EV_CTS, 0);
  rig.worker.InjectEvent(EV_DSR, MS_DSR_ON);
  rig.device.Report(Reported(EV_RING, MS_CTS_ON));
  rig.worker.Resume();
  ASSERT_TRUE(WaitsReach(rig, 2));
  PumpFor(50ms);
  EXPECT_EQ(rig.calls, std::vector<std::string>{"status CTS|DSR|RING 0x20"});
  rig.Close();
}

struct DrainCase {
  const char* title;
  std::function<void(Rig&)> arrange;   // on a worker set to 115200 baud, before its start
  std::chrono::microseconds at_least;  // how long the close waits
  std::vector<std::string> close_calls;
};

// The close: bytes queued in the worker get 200 ms to be taken, a write still in
// progress in the device as long; what the device then holds gets twice its line time at
// the rate the device said it runs at (plus 50 ms, 2 s at most). What is left is
// purged; the device is closed in any case.
TEST(WorkerOverAFakeDevice, TheCloseDrainsWithinItsLimitsThenPurges) {
  const std::vector<std::string> purged = {"queued", "purge", "close"};
  const DrainCase cases[] = {
      {"bytes the device does not take",
       [](Rig& rig) {
         rig.device.PlanWrites({}, FakeDevice::Take(0));
         rig.worker.WriteData("stuck", 5);
       },
       kQueuedOutputDrainLimit,
       {"purge", "queued", "close"}},
      {"a write of the device's own that does not end",
       [](Rig& rig) { rig.device.SetWriteInProgress(true); },
       kQueuedOutputDrainLimit,
       {"purge", "queued", "close"}},
      {"a backlog in the device that drains is waited for",
       [](Rig& rig) { rig.device.SetOutputQueued(1000, 250); },
       std::chrono::milliseconds(3),
       {"queued", "queued", "queued", "queued", "queued", "close"}},
      {"a backlog that stays is purged after twice its line time",
       [](Rig& rig) { rig.device.SetOutputQueued(1000); },
       DriverDrainLimit(1000, 115200),
       {"queued"}},
      {"the line time counts at the rate the device runs at, not the one asked for",
       [](Rig& rig) {
         rig.device.SetLineRate(9600);
         rig.worker.SetParams(115200, 8, ptNONE, sbONE);
         rig.device.SetOutputQueued(100);
       },
       DriverDrainLimit(100, 9600),
       {"queued"}},
  };
  for (const DrainCase& c : cases) {
    SCOPED_TRACE(c.title);
    Rig rig;
    rig.worker.SetParams(115200, 8, ptNONE, sbONE);
    c.arrange(rig);
    rig.worker.Resume();
    ASSERT_TRUE(WaitsReach(rig, 1));
    const auto took = rig.Close();
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_least + 1500ms);
    std::vector<std::string> calls = rig.device.CloseCalls();
    if (c.close_calls == std::vector<std::string>{"queued"}) {
      // Asked again and again until the time is up: only the ends are fixed.
      ASSERT_GE(calls.size(), 4u);
      EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()), purged);
      calls.erase(calls.end() - 2, calls.end());
      for (const auto& call : calls) EXPECT_EQ(call, "queued");
    } else {
      EXPECT_EQ(calls, c.close_calls);
    }
  }
}

// What the close policy's line-time formula gives: ten bits a byte, the queue and 16
// bytes of FIFO, twice, plus 50 ms; 2 s at most.
TEST(DriverDrainLimit, TwiceTheLineTimeOfTheBacklogAndAMargin) {
  const struct {
    std::uint32_t queued, baud;
    std::int64_t micros;
  } cases[] = {
      {0, 115200, 52'776},  {1000, 115200, 226'388},   {100, 115200, 70'138},
      {100, 9600, 291'666}, {100000, 9600, 2'000'000}, {0, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DriverDrainLimit(c.queued, c.baud).count(), c.micros) << c.queued << " bytes at " << c.baud;
}

}  // namespace
}  // namespace zandrel
