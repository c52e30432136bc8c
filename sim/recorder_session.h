#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>

#include "sim/image.h"
#include "sim/session.h"

namespace zandrel::sim {

class Line;

// One upload as the boot loader conducts it: announce, ask for the leading bytes, the
// header and each block of the content, take them chunk by chunk, then report
// whether the image came through whole. Every byte the recorder sends is a named
// step (see StepNames), where the configured faults are injected.
class RecorderSession {
 public:
  // `faults`: whether the configured recorder faults apply in this session.
  // `expected` is the image the host should deliver.
  RecorderSession(const Config& config, const Bytes& expected, Line& line, int stop_fd, bool faults);

  SessionResult Run();

 private:
  void Converse();
  std::uint32_t ReceiveLeadAndHeader();
  void ReceiveBlock(std::uint32_t number, std::uint32_t length, std::uint32_t& next_chunk);
  void ReceiveChunk(std::uint32_t index, std::uint32_t size);
  void CompareWithExpected();

  void SendFrame(const std::string& name, std::initializer_list<std::uint8_t> bytes);
  void SendRequest(const std::string& name, std::uint16_t length, std::uint32_t position);
  void SendAcked(const std::string& step, std::uint8_t value);
  void SendAtStep(const std::string& step, std::uint8_t value);
  std::uint8_t FireFaults(const std::string& step, std::uint8_t value);
  void Send(const std::string& step, std::uint8_t value);

  void ReceiveFrameByte(const std::string& step, std::uint8_t expected);
  Bytes ReceivePiece(const std::string& name, std::uint32_t count);
  Bytes ReceiveBytes(const std::string& step, std::uint32_t count);
  std::uint8_t Receive(const std::string& step, bool first_of_reply);

  [[noreturn]] void ProtocolViolation(const std::string& step, int expected, int got);
  [[noreturn]] void FallSilent(const std::string& why);

  const Config& config_;
  const Bytes& expected_;
  Line& line_;
  int stop_fd_;
  bool faults_;
  std::map<std::uint32_t, int> refusals_left_;  // by chunk index
  SessionReport report_;
};

}  // namespace zandrel::sim
