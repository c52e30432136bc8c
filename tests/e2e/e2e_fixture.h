#pragma once

#include <memory>
#include <optional>

#include "engine/com_port_link.h"
#include "engine/platform_time.h"
#include "sim/simulator.h"
#include "tests/engine/engine_fixture.h"

namespace zandrel::testing {

// The real engine on the real serial component, talking through a pseudo-terminal to
// the simulated recorder (or loop-back plug) running on a thread of its own. The front
// end is the scripted fake, which pumps the hand-over queue for real.
class SimulatorTest : public TempDirTest {
 protected:
  void TearDown() override {
    if (sim_) sim_->Stop();
    sim_.reset();
    TempDirTest::TearDown();
  }

  // Starts the simulator and points the run's settings at its port (and, in recorder mode, at a
  // copy of the image it expects).
  void StartSimulator(sim::Config config) {
    config.open_timeout = std::chrono::milliseconds(20000);
    sim_ = std::make_unique<sim::Simulator>(std::move(config));
    settings_.port = sim_->Start();
    if (!sim_->ExpectedImage().empty()) {
      const auto& image = sim_->ExpectedImage();
      WriteFile("image.hdf", ByteString(image.begin(), image.end()));
      settings_.image = "image.hdf";
    }
    sim_->RunInBackground();
  }

  sim::Report FinishSimulator() {
    sim::Report report = sim_->Join();
    sim_.reset();
    return report;
  }

  // Runs a handler; the exit code when it ended the process, else nullopt.
  // The engine takes the settings at the start of each run, as the front ends hand them.
  template <typename Handler>
  std::optional<int> Run(Handler handler) {
    engine_.Configure(settings_);
    try {
      handler();
      return std::nullopt;
    } catch (const ProcessEnded& end) {
      return end.exit_code;
    }
  }
  std::optional<int> RunUpload() {
    return Run([this] { engine_.StartButtonClick(); });
  }
  // A clean upload of `content` bytes at the given level, the simulator started and
  // finished around it; the simulator's report.
  sim::Report UploadCleanly(std::uint32_t content, int debug_level) {
    sim::Config config;
    config.content_size = content;
    StartSimulator(config);
    settings_.debug_level = debug_level;
    EXPECT_EQ(RunUpload(), std::nullopt);
    return FinishSimulator();
  }
  std::optional<int> RunCableTest() {
    return Run([this] { engine_.CableTestButtonClick(); });
  }

  ScriptedFrontEnd ui_;
  ComPortLink link_;
  Engine engine_{ui_, link_};
  RunSettings settings_;
  std::unique_ptr<sim::Simulator> sim_;
};

}  // namespace zandrel::testing
