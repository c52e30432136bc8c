#include "serial/com_port.h"

#include <system_error>

#include "base/int_conversion.h"
#include "serial/comm_thread.h"

namespace zandrel {

TComPort::TComPort() = default;

TComPort::~TComPort() {
  if (FPortOpen) Close();
}

void TComPort::Open() {
  if (FPortOpen) return;
  std::unique_ptr<TCommThread> thread;
  try {
    thread = std::make_unique<TCommThread>(Port);
    if (!thread->IsOpen()) OpenFailed(thread->OpenError());
    thread->FOnReceive = [this](std::uint32_t Count) { DoReceive(Count); };
    thread->FOnStatus = [this](std::uint32_t EventMask, std::uint32_t ModemStatus) {
      DoStatus(EventMask, ModemStatus);
    };
    // A line that does not run as set would only fail later, at the recorder's first
    // answer, and look like the recorder's fault: the open fails here instead.
    if (const TComErrorInfo line = thread->SetParams(Baud, DataBits, Parity, StopBits);
        line.code != 0 || !line.text.empty())
      OpenFailed(line);
    thread->SetupComm(WinQSizeIn, WinQSizeOut);
    thread->Resume();
  } catch (const std::system_error& e) {
    // No wake-up objects or no thread to be had: the worker's destructor has released the
    // device, and the port stays closed.
    OpenFailed({e.code().value(), SystemErrorText(e.code().value())});
  }
  FThread = std::move(thread);
  FPortOpen = true;
  if (OnPortOpen) OnPortOpen(this);
}

std::string TComPort::LineNote() const { return FPortOpen && FThread ? FThread->LineNote() : std::string(); }

void TComPort::OpenFailed(const TComErrorInfo& error) {
  throw EComError("TCOMPORT : cannot open " + Port + "\r" + error.text, error);
}

void TComPort::Close() {
  if (!FPortOpen) return;
  FPortOpen = false;
  FThread->FOnReceive = nullptr;
  FThread->FOnStatus = nullptr;
  FThread->StopThread();
  // Keeps running the worker's hand-overs until it has ended and closed the device.
  FThread->WaitFor();
  close_error_ = FThread->CloseReport();
  FThread.reset();
  if (OnPortClose) OnPortClose(this);
}

TComErrorInfo TComPort::LostError() const { return FThread ? FThread->LostError() : TComErrorInfo{}; }

std::optional<NativeWaitable> TComPort::InputReadiness() const {
  if (!FPortOpen || !FThread || !FThread->InputTaken()) return std::nullopt;
  return FThread->InputReadiness();
}

void TComPort::ReceiveWaiting() {
  if (!FPortOpen || !FThread) return;
  FThread->TakeInput();
  if (!FThread->InputTaken()) {
    if (const std::uint32_t waiting = FThread->InputWaiting(); waiting > 0) DoReceive(waiting);
    return;
  }
  // One read takes what waits, without asking first how much. A port that is ready
  // after a read that found nothing may have had a byte arrive in between: it is read
  // once more before the readiness is taken for one without data.
  const std::optional<NativeWaitable> ready = FThread->InputReadiness();
  for (int look = 0; look < 2; ++look) {
    char buffer[kReceiveChunk];
    if (const std::uint32_t got = FThread->ReadData(buffer, sizeof buffer); got > 0) {
      Deliver(ByteString(buffer, got));
      return;
    }
    if (!ready || !IsReadyNow(*ready)) return;
  }
  // Ready with nothing to read: the line hung up (or the device reports readiness it
  // does not have). A wait on it would end at once, again and again; the worker's
  // hand-overs take the input back and tell of the hang-up.
  FThread->GiveInputBack();
}

void TComPort::Send(const ByteString& Data) {
  if (!FPortOpen || Data.empty()) return;
  FThread->WriteData(Data.data(), static_cast<std::uint32_t>(Data.size()));
}

void TComPort::DoReceive(std::uint32_t Count) {
  ByteString data(Count, '\0');
  // The device may hold fewer bytes than it said a moment ago (a far end that went away);
  // deliver only what was read.
  data.resize(FThread ? FThread->ReadData(data.data(), Count) : 0);
  Deliver(data);
}

void TComPort::Deliver(const ByteString& data) {
  if (!FPortOpen || !ReceiveCallBack) return;
  if (ReceiveMode == rmRAW) {
    ReceiveCallBack(data);
    return;
  }
  FTermBuffer += data;
  if (FTerminator.empty()) return;
  const auto at = FTermBuffer.find(FTerminator);
  if (at == ByteString::npos) return;
  // One piece per receive event; the rest waits for the next one.
  const ByteString piece = FTermBuffer.substr(0, at + FTerminator.size());
  FTermBuffer.erase(0, piece.size());
  ReceiveCallBack(piece);
}

void TComPort::DoStatus(std::uint32_t EventMask, std::uint32_t ModemStatus) {
  // Status is true when the line's bit is clear in the word sampled before the change,
  // which for a single change is the line's new level.
  if ((EventMask & EV_CTS) && OnCTSChanged) OnCTSChanged((ModemStatus & MS_CTS_ON) == 0);
  if ((EventMask & EV_DSR) && OnDSRChanged) OnDSRChanged((ModemStatus & MS_DSR_ON) == 0);
  if ((EventMask & EV_RLSD) && OnRLSDChanged) OnRLSDChanged((ModemStatus & MS_RLSD_ON) == 0);
  if ((EventMask & EV_RING) && OnRingChanged) OnRingChanged((ModemStatus & MS_RING_ON) == 0);
  if ((EventMask & EV_ERR) && OnError) OnError(this);
}

std::string TComPort::GetTerminator() const {
  std::string text;
  for (unsigned char byte : FTerminator) text += "#" + std::to_string(byte);
  return text;
}

void TComPort::SetTerminator(const std::string& Value) {
  FTerminator.clear();
  // The first character stands for the leading "#" and is not looked at.
  std::string rest = Value.empty() ? Value : Value.substr(1);
  while (!rest.empty()) {
    std::string token;
    NextToken(rest, '#', token);
    const IntConversion number = ConvertToInt(token);
    if (!number.ok) {
      FTerminator = "\r\n";
      throw EComError("Illegal terminator string.\rformat : #<asciicode>#<asciicode>#<...>\rexample: #13#10");
    }
    FTerminator += static_cast<char>(static_cast<std::uint8_t>(number.value));
  }
  if (FTerminator.empty()) throw EComError("Terminator string cannot be empty!");
}

void NextToken(std::string& S, char Separator, std::string& Token) {
  Token.clear();
  if (S.empty()) return;
  const auto at = S.find(Separator);
  if (at == std::string::npos) {
    Token.swap(S);
    S.clear();
    return;
  }
  Token = S.substr(0, at);
  S.erase(0, at + 1);
}

}  // namespace zandrel
