#include <array>

#include "base/int_conversion.h"
#include "engine/engine.h"
#include "engine/platform_time.h"
#include "engine/protocol.h"

namespace zandrel {
namespace {

using namespace protocol;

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

// A request frame for `length` bytes at `position`: STX, request, the length and the
// position most significant byte first, ETX.
std::array<std::uint8_t, 8> RequestFrame(int length, int position) {
  return {kStx,
          kRequest,
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length & 0xFF),
          static_cast<std::uint8_t>(position >> 16),
          static_cast<std::uint8_t>((position >> 8) & 0xFF),
          static_cast<std::uint8_t>(position & 0xFF),
          kEtx};
}

}  // namespace

void Engine::StartButtonClick() { RunToItsEnd(&Engine::UploadRun); }

void Engine::UploadRun() {
  if (RefuseNestedRun()) return;
  RunningFlag running(running_);
  StartRunState();
  // A wrong image in an earlier run must not end every later run at once.
  stop_requested_ = false;

  timer_period_.emplace();
  RaiseProcessPriority();  // for the rest of the process's life
  try {
    Upload();
  } catch (const EInOutError& e) {
    // The upload ends here. Leave no port held open behind the error report.
    CloseSerialPort();
    timer_period_.reset();
    ui_.RunEnded({RunResult::ImageUnreadable});
    ui_.ShowError(e.what());
  }
  timer_period_.reset();
}

// The whole exchange, step by step; the numbers are the steps' error locations.
void Engine::Upload() {
  if (!PrepareUpload()) return;
  ReceiveAnnouncement();                                                           // 1 to 3
  SendFrame({kStx, kAnswer, kEtx}, kAnswerStep);                                   // 4 to 6
  ReceiveFrame(RequestFrame(kLeadingByteCount, 0), kLeadRequestStep);              // 6 to 13: the two leading bytes
  SendLeadingBytes();                                                              // 14 to 16
  ReceiveFrame(RequestFrame(kHeaderSize, kLeadingByteCount), kHeaderRequestStep);  // 16 to 23: the header
  SendHeader();                                                                    // 24, 25
  StartBlocks();
  for (int block = 1; block <= run_.BlockCount; ++block) TransferBlock(block);
  ReceiveCompletion();
  FinishUpload();
}

bool Engine::PrepareUpload() {
  ui_.ClearLog();
  if (ui_.DebugModeChecked() && debug_level_ == 0) debug_level_ = 1;

  CheckHdfFile();
  if (stop_requested_) return false;  // the image was rejected, and the outcome told
  if (!OpenPortForRun()) return false;
  Log("");
  ui_.ShowTurnOn();
  Log("Now turn on the Humax.  Waiting for initial connection ...");
  return true;
}

void Engine::ReceiveFrameByte(std::uint8_t value, int location) {
  Expect(value, location, false);
  SendByte(kAck);
}

void Engine::SendFrameByte(std::uint8_t value, int location) {
  SendByte(value);
  Expect(kAck, location, false);
}

void Engine::ReceiveFrame(std::span<const std::uint8_t> bytes, int first_location) {
  for (std::size_t i = 0; i < bytes.size(); ++i) ReceiveFrameByte(bytes[i], first_location + static_cast<int>(i));
}

void Engine::ReceiveFrame(std::initializer_list<std::uint8_t> bytes, int first_location) {
  ReceiveFrame(std::span<const std::uint8_t>(bytes.begin(), bytes.size()), first_location);
}

void Engine::SendFrame(std::initializer_list<std::uint8_t> bytes, int first_location) {
  int location = first_location;
  for (const std::uint8_t byte : bytes) SendFrameByte(byte, location++);
}

// STX 0x40 ETX. Its first byte may take the recorder's whole start-up to come; its ETX is
// acknowledged only after the log says that the recorder is there.
void Engine::ReceiveAnnouncement() {
  Expect(kStx, kAnnouncementStep, true);
  SendByte(kAck);
  ReceiveFrameByte(kAnnouncement, kAnnouncementStep + 1);
  Expect(kEtx, kAnnouncementStep + 2, false);
  ui_.HideTurnOn();
  Log("");
  Log("Communication with 9200 established.");
  SendByte(kAck);
}

// The data frame of the two leading bytes, which the recorder acknowledges as a pair.
void Engine::SendLeadingBytes() {
  SendFrameByte(kStx, kLeadStep);
  for (const std::uint8_t byte : kLeadingBytes) SendByte(byte);
  Expect(kAck, kLeadStep + 1, false);
  SendFrameByte(kEtx, kLeadStep + 2);
}

// The header's data frame, in one piece. Its ETX opens the first block's exchange (or the
// closing one).
void Engine::SendHeader() {
  SendFrameByte(kStx, kHeaderStep);
  Log("Sending header.");
  SendBuffer(run_.DataBuffer, kHeaderSize);
  Expect(kAck, kHeaderStep + 1, false);
}

void Engine::StartBlocks() {
  run_.BlockSize1 = kBlockSize / 256;
  run_.BlockSize2 = 0;
  run_.AddressHigh = 0;
  run_.AddressLow = 0;
  run_.ChunksPerBlock = kChunksPerBlock;
  run_.ChunkSize = kChunkSize;
  Log("Starting to transfer data.");
  ui_.SetProgressMax(run_.BlockCount);
}

// One block: the previous data frame's ETX, the recorder's request for the block, and the
// block's data frame, chunk by chunk.
void Engine::TransferBlock(int block) {
  if (stop_requested_) CloseSerialPort();
  ui_.SetProgressPosition(block);
  SendFrameByte(kEtx, BlockLocation(block, kRequestStep));
  ReceiveBlockRequest(block);

  SendFrameByte(kStx, BlockLocation(block, kDataFrameStep));
  if (block == run_.BlockCount && run_.FinalChunkCount > 0) run_.ChunksPerBlock = run_.FinalChunkCount;
  for (int chunk = 0; chunk < run_.ChunksPerBlock; ++chunk) {
    const bool final_chunk = block == run_.BlockCount && chunk == run_.ChunksPerBlock - 1;
    SendDataChunk(BlockLocation(block, kFirstChunkStep + chunk), final_chunk);
  }

  // The next block's position: 4096 further on, in the 24-bit position's upper bytes.
  if (run_.AddressLow == 240) {
    run_.AddressLow = 0;
    ++run_.AddressHigh;  // wraps from 255 to 0: positions are 24 bits wide
  } else {
    run_.AddressLow += 16;
  }
}

// The recorder's request for a block must carry the length and position the host expects:
// 4096 bytes for every block but a short last one.
void Engine::ReceiveBlockRequest(int block) {
  const int at = BlockLocation(block, kRequestStep);
  const bool last = block == run_.BlockCount;
  ReceiveFrame({kStx, kRequest}, at);
  const int length =
      run_.FinalChunkCount == 0 ? kBlockSize : (run_.FinalChunkCount - 1) * kChunkSize + run_.FinalChunkSize;
  if (last) run_.BlockSize1 = static_cast<std::uint8_t>(length / 256);
  ReceiveFrameByte(run_.BlockSize1, at + 2);
  if (last) {
    run_.BlockSize2 = static_cast<std::uint8_t>(length % 256);
    if (debug_level_ >= 1) Log("BlockSize1 = " + Num(run_.BlockSize1) + "  BlockSize2 = " + Num(run_.BlockSize2));
  }
  ReceiveFrame({run_.BlockSize2, run_.AddressHigh, run_.AddressLow, kPositionLow, kEtx}, at + 3);
}

// One chunk and its answer: ACK, or STX to have it sent once more.
void Engine::SendDataChunk(int location, bool final_chunk) {
  if (stop_requested_) CloseSerialPort();
  if (final_chunk && run_.FinalChunkSize > 0) {
    run_.ChunkSize = run_.FinalChunkSize;
    if (debug_level_ >= 1) Log("Size of last block is " + Num(run_.ChunkSize));
  }

  SendChunk(run_.ChunkSize, false, location);
  std::uint8_t answer = kAck;
  ExpectByte(answer, location, false, true);
  bool resent = false;
  while (answer != kAck) {
    if (answer == kStx && !resent) {
      Log("Warning.  Wanted [06] got [02] retrying.");
      ui_.ChunkResent(location);
      SendChunk(run_.ChunkSize, true, location);
      resent = true;
      answer = kAck;
      ExpectByte(answer, location, false, true);
      continue;
    }
    const std::string text = "Wanted [06] got [" + Num(answer) + "] halting.";
    Log(text);
    FatalError(location, text);
  }
}

// The last data frame's ETX, then the recorder's STX 0x43 ETX, on the steps of the block
// after the last.
void Engine::ReceiveCompletion() {
  const int at = BlockLocation(run_.BlockCount + 1, kRequestStep);
  SendFrameByte(kEtx, at);
  ReceiveFrame({kStx, kCompletion, kEtx}, at);
}

void Engine::FinishUpload() {
  Log("Finished transfering data.");
  CloseSerialPort();
  if (DebugCopyWanted()) CloseDebugCopy();
  ui_.RunEnded({RunResult::Finished});
  ui_.ShowInformation(kFinishedText, false);
  if (debug_level_ == 0) ui_.CloseMainWindow();
}

void Engine::SendChunk(int Count, bool Resend, int Location) {
  if (!Resend) {
    run_.DataBuffer.assign(static_cast<std::size_t>(Count), '\0');
    hdf_file_->read(run_.DataBuffer.data(), Count);
    const auto got = hdf_file_->gcount();
    if (hdf_file_->bad()) throw EInOutError("I/O error: cannot read " + hdf_file_name_);
    if (got != Count) {
      // The image ended early (it shrank during the upload): the recorder holds only
      // part of it, so this is a failed step, reported like one.
      run_.DataBuffer.resize(static_cast<std::size_t>(got));
      const std::string text = "Error.  Read beyond end of file.";
      Log(text);
      FatalError(Location, text);
    }
  }
  SendBuffer(run_.DataBuffer, Count);
}

}  // namespace zandrel
