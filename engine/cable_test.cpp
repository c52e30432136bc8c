#include <chrono>
#include <random>

#include "base/documents.h"
#include "engine/engine.h"
#include "engine/protocol.h"

namespace zandrel {
namespace {

using protocol::kAck;

std::string PromptText(const std::string& page) {
  return "This routine is intended to check that the serial port (or USB to serial adapter) and the cable are "
         "capable of transmitting and receiving data.\r\n"
         "Disconnect the cable from the Humax and at the Humax end connect together pins 2 and 3 (I use a bent "
         "paper clip) see " +
         page + " for an illustration.\r\n\r\nWhen ready to start the test click on OK";
}

ByteString RandomBytes(std::mt19937& generator, int count) {
  std::uniform_int_distribution<int> byte(0, 255);
  ByteString bytes;
  bytes.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>(byte(generator)));
  return bytes;
}

}  // namespace

void Engine::CableTestButtonClick() { RunToItsEnd(&Engine::CableTestRun); }

void Engine::CableTestRun() {
  if (RefuseNestedRun()) return;
  RunningFlag running(running_);
  StartRunState();
  try {
    CableTest();
  } catch (const EInOutError& e) {
    CloseSerialPort();
    ui_.RunEnded({RunResult::ImageUnreadable});
    ui_.ShowError(e.what());
  }
}

void Engine::CableTest() {
  if (ui_.ShowInformation(PromptText(CableTestPageAddress()), true) != DialogResult::Ok) {
    ui_.RunEnded({RunResult::Cancelled});
    return;
  }
  // A wrong image in an earlier run must not make the test fail at its first wait.
  stop_requested_ = false;

  ui_.ClearLog();
  if (!OpenPortForRun()) return;
  Log("");
  Log("Sending a single byte");
  SendByte(kAck);
  ExpectEcho(kAck, protocol::kCableSingleStep);
  Log("Received a single byte");
  Pause(100000);

  // Seeded from the time of day (to the nanosecond) once per test, so two tests in a
  // row draw different bytes.
  std::mt19937 generator(
      static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count() ^
                                 (std::chrono::system_clock::now().time_since_epoch().count() >> 32)));
  run_.DataBuffer = RandomBytes(generator, 16);
  Log("Sending 16 bytes");
  SendBuffer(run_.DataBuffer, 16);
  // A byte that never came fails the test, a lost 0 too: the upload's rule that a silence
  // counts as a 0 would pass a cable that drops zero bytes.
  for (int i = 1; i <= 16; ++i)
    ExpectEcho(static_cast<std::uint8_t>(run_.DataBuffer[i - 1]), protocol::kCable16Step + i - 1);
  Log("Received 16 bytes");

  run_.DataBuffer = RandomBytes(generator, 256);
  Pause(100000);
  Log("Sending 256 bytes");
  SendBuffer(run_.DataBuffer, 256);
  for (int i = 1; i <= 256; ++i)
    ExpectEcho(static_cast<std::uint8_t>(run_.DataBuffer[i - 1]), protocol::kCable256Step + i - 1);
  Log("Received 256 bytes");

  // Release the port, so a rescan lists it again and a later run opens the port chosen
  // then.
  CloseSerialPort();
  ui_.RunEnded({RunResult::Finished});
  ui_.ShowInformation("The serial port and cable appear to be working.", false);
}

}  // namespace zandrel
