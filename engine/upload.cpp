#include "engine/engine.h"
#include "engine/platform_time.h"

namespace zandrel {
namespace {

constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t ETX = 0x03;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t kAnnouncement = 0x40;
constexpr std::uint8_t kAnswer = 0x41;
constexpr std::uint8_t kRequest = 0x42;
constexpr std::uint8_t kCompletion = 0x43;
// The low byte of every block position: blocks start at 20 + 4096 * n.
constexpr std::uint8_t kPositionLow = 20;

constexpr const char* kFinishedText =
    "Data transfer finished.\r\n"
    "If you have a 9200 or 9300 then the following applies:\r\n"
    "   Wait whilst the PVR goes through the sequences (on the front panel)\r\n"
    "   D00 to D90 followed by P00 to P90.\r\n"
    "   When you see the word END displayed on the PVR front panel, your\r\n"
    "   firmware has been upgraded and you should turn off the power.\r\n"
    "\r\n"
    "If you have a 9150 then the following applies:\r\n"
    "   The LEDs on the front panel will flash to indicate progress.\r\n"
    "    Wait until all LEDs are illuminated and none are flashing;\r\n"
    "    the firmware has been upgraded and you should turn off the power.\r\n"
    "\r\n"
    "The following applies to all models:\r\n"
    "   wait a few seconds and turn on the power again.  The PVR should\r\n"
    "   now start up normally using the new software version.\r\n"
    "   It is good practice to do a \"Reset to Default Settings\"\r\n"
    "Good luck!";

std::string Num(long long n) { return std::to_string(n); }

}  // namespace

void Engine::StartButtonClick() {
  if (RefuseNestedRun()) return;
  RunningFlag running(running_);
  // A wrong image earlier in this session must not end every later run at once.
  StopRequested = false;

  TimeBeginPeriod(1);
  RaiseProcessPriority();
  try {
    Upload();
  } catch (const EInOutError& e) {
    // The upload ends here. Leave no port held open behind the error report.
    CloseSerialPort();
    TimeEndPeriod(1);
    ui_.ShowError(e.what());
  }
}

void Engine::Upload() {
  ui_.ClearLog();
  if (ui_.DebugModeChecked() && DebugLevel == 0) DebugLevel = 1;

  OpenHdfFile();
  if (StopRequested) {
    TimeEndPeriod(1);
    return;
  }
  if (!OpenSerialPort()) {
    Log("Problem opening serial port.  Make sure you have specified the correct port.");
    TimeEndPeriod(1);
    return;
  }
  if (!ClearReceiveBuffer()) {
    Log("Problem initialising serial port.");
    TimeEndPeriod(1);
    return;
  }
  Log("");
  ui_.ShowTurnOn();
  Log("Now turn on the Humax.  Waiting for initial connection ...");

  // Host waits for a byte of the recorder's frame, then acknowledges it.
  auto take = [this](std::uint8_t value, int location) {
    Expect(value, location, false);
    SendByte(ACK);
  };
  // Host sends one byte of its own frame and waits for the recorder's ACK.
  auto give = [this](std::uint8_t value, int location) {
    SendByte(value);
    Expect(ACK, location, false);
  };

  // The announcement: STX 0x40 ETX.
  Expect(STX, 1, true);
  SendByte(ACK);
  take(kAnnouncement, 2);
  Expect(ETX, 3, false);
  ui_.HideTurnOn();
  Log("");
  Log("Communication with 9200 established.");
  SendByte(ACK);

  // The answer: STX 0x41 ETX.
  give(STX, 4);
  give(kAnswer, 5);
  give(ETX, 6);

  // Request for the two leading bytes: length 2 at position 0.
  take(STX, 6);
  take(kRequest, 7);
  take(0x00, 8);
  take(0x02, 9);
  take(0x00, 10);
  take(0x00, 11);
  take(0x00, 12);
  take(ETX, 13);

  // Their data frame, the pair acknowledged as a whole.
  give(STX, 14);
  SendByte(0x00);
  SendByte(0x12);
  Expect(ACK, 15, false);
  give(ETX, 16);

  // Request for the header: length 18 at position 2.
  take(STX, 16);
  take(kRequest, 17);
  take(0x00, 18);
  take(0x12, 19);
  take(0x00, 20);
  take(0x00, 21);
  take(0x02, 22);
  take(ETX, 23);

  give(STX, 24);
  Log("Sending header.");
  SendBuffer(DataBuffer, 18);
  Expect(ACK, 25, false);
  // The ETX closing the header's frame opens the first block (or the closing exchange).

  BlockSize1 = 16;
  BlockSize2 = 0;
  AddressHigh = 0;
  AddressLow = 0;
  ChunksPerBlock = 32;
  ChunkSize = 128;
  Log("Starting to transfer data.");
  ui_.SetProgressMax(BlockCount);

  for (int v = 1; v <= BlockCount; ++v) {
    const int b = 41 * (v - 1);
    const bool last = v == BlockCount;
    if (StopRequested) CloseSerialPort();
    ui_.SetProgressPosition(v);

    give(ETX, b + 26);
    take(STX, b + 26);
    take(kRequest, b + 27);
    const int length = FinalChunkCount == 0 ? 4096 : (FinalChunkCount - 1) * 128 + FinalChunkSize;
    if (last) BlockSize1 = static_cast<std::uint8_t>(length / 256);
    take(BlockSize1, b + 28);
    if (last) {
      BlockSize2 = static_cast<std::uint8_t>(length % 256);
      if (DebugLevel >= 1) Log("BlockSize1 = " + Num(BlockSize1) + "  BlockSize2 = " + Num(BlockSize2));
    }
    take(BlockSize2, b + 29);
    take(AddressHigh, b + 30);
    take(AddressLow, b + 31);
    take(kPositionLow, b + 32);
    take(ETX, b + 33);
    give(STX, b + 34);

    if (last && FinalChunkCount > 0) ChunksPerBlock = FinalChunkCount;

    for (int i = 0; i < ChunksPerBlock; ++i) {
      const int location = b + 35 + i;
      if (StopRequested) CloseSerialPort();
      if (last && i == ChunksPerBlock - 1 && FinalChunkSize > 0) {
        ChunkSize = FinalChunkSize;
        if (DebugLevel >= 1) Log("Size of last block is " + Num(ChunkSize));
      }

      SendChunk(ChunkSize, false, location);
      std::uint8_t answer = ACK;
      ExpectByte(answer, location, false, true);
      bool resent = false;
      while (answer != ACK) {
        if (answer == STX && !resent) {
          Log("Warning.  Wanted [06] got [02] retrying.");
          SendChunk(ChunkSize, true, location);
          resent = true;
          answer = ACK;
          ExpectByte(answer, location, false, true);
          continue;
        }
        const std::string text = "Wanted [06] got [" + Num(answer) + "] halting.";
        Log(text);
        FatalError(location, text);
      }
    }

    if (AddressLow == 240) {
      AddressLow = 0;
      ++AddressHigh;  // wraps from 255 to 0: positions are 24 bits wide
    } else {
      AddressLow += 16;
    }
  }

  // The completion: STX 0x43 ETX.
  const int n = 41 * BlockCount;
  give(ETX, n + 26);
  take(STX, n + 26);
  take(kCompletion, n + 27);
  take(ETX, n + 28);

  Log("Finished transfering data.");
  CloseSerialPort();
  if (DebugLevel >= 3) CloseDebugCopy();
  ui_.ShowInformation(kFinishedText, false);
  if (DebugLevel == 0) ui_.CloseMainWindow();
  TimeEndPeriod(1);
}

void Engine::SendChunk(int Count, bool Resend, int Location) {
  if (!Resend) {
    DataBuffer.assign(static_cast<std::size_t>(Count), '\0');
    hdf_file_->read(DataBuffer.data(), Count);
    const auto got = hdf_file_->gcount();
    if (hdf_file_->bad()) throw EInOutError("I/O error: cannot read " + HdfFileName);
    if (got != Count) {
      // The image ended early (it shrank during the upload): the recorder holds only
      // part of it, so this is a failed step, reported like one.
      DataBuffer.resize(static_cast<std::size_t>(got));
      const std::string text = "Error.  Read beyond end of file.";
      Log(text);
      FatalError(Location, text);
    }
  }
  SendBuffer(DataBuffer, Count);
}

}  // namespace zandrel
