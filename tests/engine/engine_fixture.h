#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "tests/support/scripted_front_end.h"
#include "tests/support/temp_folder.h"

namespace zandrel::testing {

// Builds an image: leading bytes 0 18, a header whose last four bytes state
// `stated_size` (the real content size unless told otherwise), then the content.
inline ByteString MakeImage(std::int64_t content_size, std::optional<std::uint32_t> stated_size = {},
                            std::uint8_t first = 0, std::uint8_t second = 18) {
  ByteString image;
  image.push_back(static_cast<char>(first));
  image.push_back(static_cast<char>(second));
  for (int i = 0; i < 14; ++i) image.push_back(static_cast<char>('A' + i));
  const std::uint32_t size = stated_size.value_or(static_cast<std::uint32_t>(content_size));
  for (int shift = 24; shift >= 0; shift -= 8) image.push_back(static_cast<char>((size >> shift) & 0xFF));
  for (std::int64_t i = 0; i < content_size; ++i) image.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  return image;
}

inline void WriteFile(const std::filesystem::path& path, const ByteString& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline ByteString ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteString(std::istreambuf_iterator<char>(in), {});
}

// Runs each test in a fresh temporary working directory (the debug copy is written to
// the working directory).
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace("zandrel-test-");
    dir_ = folder_->Path();
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  // The folder goes once the derived fixture's members (an engine holding an image or a
  // debug copy open) are gone: Windows does not delete a file that is still open.
  ~TempDirTest() override {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    folder_.reset();
  }
  std::optional<TempFolder> folder_;
  std::filesystem::path dir_;
  std::filesystem::path old_;
};

// The engine on a fake port and a fake clock. Received bytes come from `script`: each
// wait of the byte link takes the next item, a byte (delivered at once) or silence
// (std::nullopt: the wait runs to its deadline).
class LinkTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    port_.open = true;
    ui_.on_wait = [this](std::chrono::steady_clock::time_point deadline) {
      if (on_wait_extra_) on_wait_extra_();
      if (!script_.empty()) {
        const auto item = script_.front();
        script_.pop_front();
        if (item) {
          clock_.now += std::chrono::microseconds(50);
          port_.receive(ByteString(1, static_cast<char>(*item)));
          return;
        }
      }
      if (clock_.now < deadline) clock_.now = deadline;
    };
  }

  ScriptedFrontEnd ui_;
  FakePort port_;
  FakeClock clock_;
  Engine engine_{ui_, port_, clock_};
  std::deque<std::optional<std::uint8_t>> script_;
  std::function<void()> on_wait_extra_;
};

}  // namespace zandrel::testing
