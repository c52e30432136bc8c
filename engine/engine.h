#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "engine/clock.h"
#include "engine/front_end.h"
#include "engine/image_plan.h"
#include "engine/link_port.h"
#include "engine/platform_time.h"

namespace zandrel {

// Marks a handler as running for as long as it is on the stack.
class RunningFlag {
 public:
  explicit RunningFlag(bool& flag) : flag_(flag) { flag_ = true; }
  ~RunningFlag() { flag_ = false; }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;

 private:
  bool& flag_;
};

// An input/output error of the image, or a debug copy that cannot be created. It ends the
// running handler (upload or cable test), which shows its text in an error box. (A debug
// copy that cannot be written later is only warned about: the upload goes on.)
class EInOutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A run that ends the program: thrown where the engine finds it (a failed protocol step,
// an image refused), with the exit code, and caught by the handler that runs the exchange
// (StartButtonClick, CableTestButtonClick) or by the public call that met it
// (OpenHdfFile), which hands it to the front end's EndProcess once the exchange's stack is
// unwound.
struct RunEnd {
  int exit_code;
  EndReason reason;
};

// The bytes the cable test sends and waits to get back, one location each: a single
// byte, then 16, then 256.
inline constexpr int kCableTestByteCount = 1 + 16 + 256;

// The line that refuses a second upload or cable test while one runs.
inline constexpr const char* kAlreadyRunningText = "An update or cable test is already running.";

// The debug copy's name at level 3, in the working directory.
inline constexpr const char* kDefaultDebugCopyName = "debug9200.kvl";

// What a front end asks of a run, handed to the engine in one go (Engine::Configure): the
// command line's options, the window's choices at the click.
struct RunSettings {
  std::string port{};            // SerialPortName
  std::string image{};           // HdfFileName
  std::int32_t debug_level = 0;  // DebugLevel
  // Where the copy of what was sent goes, written at any level; empty: kDefaultDebugCopyName,
  // from level 3 on.
  std::string debug_copy{};

  // The file the run's copy of what was sent goes to; empty when none is written.
  std::string DebugCopyFile() const;
};

// The image a name leads to as the image check finds it: the name itself, else (unless it
// ends in ".hdf") the name with ".hdf", then ".HDF", appended; nothing when none is there.
std::optional<std::string> FindImage(const std::string& name);

// The state of one run (an upload, a cable test, an image check): made afresh at its
// start and kept until the next one starts.
struct RunState {
  // The image's header after the image check, then the chunk being sent; the cable
  // test's random bytes.
  ByteString DataBuffer;
  // The image's size and block plan.
  std::int32_t HdfFileSize = 0;
  std::int32_t BlockCount = 0;
  std::int32_t FinalChunkCount = 0;
  std::int32_t FinalChunkSize = 0;
  // The block being sent: its chunks and their size, its length (high and low byte) and
  // its position (the upper two bytes of 24 bits) as the recorder's request states them.
  std::int32_t ChunksPerBlock = 0;
  std::int32_t ChunkSize = 0;
  std::uint8_t BlockSize1 = 0;
  std::uint8_t BlockSize2 = 0;
  std::uint8_t AddressHigh = 0;
  std::uint8_t AddressLow = 0;
};

// The upload engine: the byte link, the image file, the firmware upload and the cable
// test, with the state they share. A run's calls all come on one thread: the command
// line's main thread, or in the windows a thread of the exchange's own, while the window
// keeps its own thread. Every wait waits on the serial workers' hand-overs and the front
// end's wake-ups, so Cancel reaches a running exchange through StopRequested. Its
// settings come in through Configure alone; the run's state is its own.
class Engine {
 public:
  Engine(FrontEnd& ui, LinkPort& port, Clock& clock = SystemClock());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Settings ------------------------------------------------------------------
  // The one writer of the settings a run starts from: SerialPortName, HdfFileName,
  // DebugLevel and where the debug copy goes. A front end calls it before each run, on
  // the thread that then runs it (or before that thread starts).
  void Configure(const RunSettings& settings);
  // The run's own changes show here: the image check puts the name of the file it found
  // in HdfFileName, and "Debug mode" raises a DebugLevel of 0 to 1 for an upload.
  std::int32_t DebugLevel() const { return debug_level_; }
  const std::string& SerialPortName() const { return serial_port_name_; }
  const std::string& HdfFileName() const { return hdf_file_name_; }
  // Set by Cancel from any thread while the exchange runs on its own, by a failed step
  // and by a wrong image; cleared when an upload starts, and when a cable test's question
  // is answered OK.
  bool StopRequested() const { return stop_requested_; }
  // The state of the run going on, or else of the last one (an upload, a cable test or
  // an image check of its own), kept until the next one starts.
  const RunState& CurrentRun() const { return run_; }

  // ---- Byte link ----------------------------------------------------------------
  // Opens the port named by SerialPortName; false after telling the user why (and
  // keeping it for the run's outcome).
  bool OpenSerialPort();
  bool ClearReceiveBuffer();
  // Closes the port; logs a warning when the driver did not release it.
  void CloseSerialPort();
  // Logs and shows "Error location N.  Text", closes the port, gives back the timer
  // resolution and ends the run with the location's exit code: throws RunEnd, which the
  // handler running the exchange hands to the front end to end the process. Never returns.
  [[noreturn]] void FatalError(int Location, const std::string& Text);
  // Waits Ticks of 10 microseconds while processing messages.
  void Pause(int Ticks);
  void SendByte(std::uint8_t Value);
  // Sends Data at the chosen transfer speed; at level 3 also appends it to the debug
  // copy (while it can be written). Count must equal the length of Data (else fatal error at location 1).
  void SendBuffer(ByteString Data, int Count);
  // Takes the next received byte; false and 0 after about one second of silence.
  bool ReceiveByte(std::uint8_t& Value);
  // Waits for the byte Value, taking received bytes until it comes. Each silence of about
  // a second counts against a budget (30 while waiting for the recorder to start, else
  // 2). A wrong byte other than 0 is logged; Tolerant returns it in Value at once, a
  // strict wait (Tolerant false) that does not get its byte ends in FatalError at
  // Location. Stops early, with the port closed, once StopRequested is set.
  void ExpectByte(std::uint8_t& Value, int Location, bool WaitingForConnection, bool Tolerant);
  void Expect(std::uint8_t Value, int Location, bool WaitingForConnection);
  // The cable test's strict wait for a byte to come back: as Expect, but a silence is
  // never taken for a 0, so a lost byte fails the test whatever its value.
  void ExpectEcho(std::uint8_t Value, int Location);
  // The port's receive callback: appends to ReceiveBuffer.
  void ComPortReceiveCallBack(const ByteString& Data);

  // ---- Image file ---------------------------------------------------------------
  // Resolves, opens and checks HdfFileName, logs its block plan, keeps its header in
  // DataBuffer and, at level 3, creates the debug copy. Returns the image's plan (which
  // the front end is also told) once it passed. A wrong leading pair sets StopRequested
  // and returns none; a missing file or a size mismatch ends the process (code 0) through
  // the front end's EndProcess. Throws EInOutError on a read or write failure.
  std::optional<ImagePlan> OpenHdfFile();
  bool HdfFileOpen() const;
  bool DebugCopyOpen() const;
  // Closes the debug copy; when its last bytes cannot be written, warns (once) and goes on.
  void CloseDebugCopy();
  // For a process about to end at once (a second Ctrl-C, say): writes out and closes the
  // debug copy and closes the port, reporting nothing.
  void ReleaseForExit() noexcept;

  // ---- Upload and cable test ----------------------------------------------------
  // "Start update": the whole upload. An I/O error ends it with an error box.
  void StartButtonClick();
  // Sends the next Count image bytes as one chunk, or the previous chunk again.
  // Location is the chunk's error location, used when the image ends early.
  void SendChunk(int Count, bool Resend, int Location);
  // "Cable test": the loop-back test through the chosen port.
  void CableTestButtonClick();
  // "Cancel": sets StopRequested (the window then closes itself). Any thread; the
  // running wait notices it at the end of its pass.
  void CancelRequested();
  // True while an upload or a cable test runs.
  bool Running() const { return running_; }

  FrontEnd& Ui() { return ui_; }

 private:
  void ProcessMessages();
  void Log(const std::string& line);
  bool DebugCopyWanted() const { return debug_level_ >= 3 || keep_debug_copy_; }
  // Appends to the debug copy; a write that fails drops the copy (DropDebugCopy).
  void DebugCopyWrite(const ByteString& data);
  // ExpectByte, where SilenceIsZero says whether a time-out counts as a received 0 (it
  // does for the upload's waits).
  void ExpectByte(std::uint8_t& Value, int Location, bool WaitingForConnection, bool Tolerant, bool silence_is_zero);
  // Closes the copy that could not be written and warns, with the system's text for
  // `error` (0: none), in the log and through the front end.
  void DropDebugCopy(int error);

  // The image check, one function per step; CheckHdfFile is OpenHdfFile's whole, throwing
  // RunEnd where the image is refused.
  std::optional<ImagePlan> CheckHdfFile();
  // Runs an exchange's handler: a RunEnd that ends it goes to the front end's EndProcess.
  void RunToItsEnd(void (Engine::*exchange)());
  void ResolveHdfFileName();
  void OpenHdfStream();
  void LogBlockPlan();
  ByteString ReadHdfBytes(std::size_t count);  // throws EInOutError when the file ends early
  bool CheckLeadingBytes();
  void CheckStatedSize();
  void CreateDebugCopy();

  // The upload, one function per step of the exchange; locations name the steps.
  void UploadRun();  // StartButtonClick's body
  void Upload();
  bool PrepareUpload();                                     // log, image, port; false when the run ends here
  void ReceiveFrameByte(std::uint8_t value, int location);  // wait for it, then ACK it
  void SendFrameByte(std::uint8_t value, int location);     // send it, then wait for ACK
  void ReceiveFrame(std::span<const std::uint8_t> bytes, int first_location);
  void ReceiveFrame(std::initializer_list<std::uint8_t> bytes, int first_location);
  void SendFrame(std::initializer_list<std::uint8_t> bytes, int first_location);
  void ReceiveAnnouncement();
  void SendLeadingBytes();
  void SendHeader();
  void StartBlocks();
  void TransferBlock(int block);
  void ReceiveBlockRequest(int block);
  void SendDataChunk(int location, bool final_chunk);
  void ReceiveCompletion();
  void FinishUpload();

  void CableTestRun();  // CableTestButtonClick's body
  void CableTest();
  // Opens the port for an upload or a cable test and empties the receive buffer; false
  // after logging why not and telling the front end that the run ended there.
  bool OpenPortForRun();
  bool RefuseNestedRun();

  // Starts a run's state afresh: at the start of an upload, a cable test (once a second
  // one is refused) or an image check of its own.
  void StartRunState() { run_ = RunState{}; }

  FrontEnd& ui_;
  LinkPort& port_;
  Clock& clock_;
  // The settings, written by Configure (and the run's own changes to HdfFileName and
  // DebugLevel).
  std::int32_t debug_level_ = 0;
  std::string serial_port_name_;
  std::string hdf_file_name_;
  // Where the copy of what was sent goes (at level 3, or always with keep_debug_copy_).
  std::string debug_copy_name_ = kDefaultDebugCopyName;
  bool keep_debug_copy_ = false;
  std::atomic<bool> stop_requested_{false};
  // Bytes received and not yet taken. It outlives the runs: only ClearReceiveBuffer, at a
  // run's start, empties it.
  ByteString ReceiveBuffer;
  RunState run_;
  std::unique_ptr<std::ifstream> hdf_file_;
  std::vector<char> hdf_buffer_;  // the image stream's buffer: read front to back
  std::unique_ptr<std::ofstream> debug_copy_;
  bool running_ = false;
  std::optional<TimerPeriodGuard> timer_period_;  // held while an upload runs
  PortError port_error_;                          // why the last OpenSerialPort failed
};

}  // namespace zandrel
