#pragma once

// The stand-in inference server as an engine runs it: an engine of its own on a free port that
// starts the stand-in (the only server an engine talks to) with the stand-in's knobs.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/brain/llama_cpp_engine.hpp"
#include "tavrix/standins/llama_server.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::brain::testing {

// The environment variable of a stand-in knob given in its option form: "--standin-reply-body"
// is TAVRIX_STANDIN_REPLY_BODY.
inline std::string standin_knob_variable(std::string_view option) {
  option.remove_prefix(std::string_view("--standin-").size());
  std::string name = "TAVRIX_STANDIN_";
  for (const char c : option) {
    name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

class EngineStandin {
 public:
  // `knobs` as stand-in options and their values, e.g. {"--standin-reply", "Hi"}; the engine's
  // start hands them on through the environment. With Start::Now the server is up on return.
  enum class Start { Now, Later };
  explicit EngineStandin(const std::filesystem::path& model, std::vector<std::string> knobs = {},
                         Start start = Start::Now,
                         ServerProbeSchedule probes = {1000, std::chrono::milliseconds(20)})
      : model_(model) {
    standins::install_llama_server(dir_.path());
    for (std::size_t i = 0; i + 1 < knobs.size(); i += 2) {
      env_.set(standin_knob_variable(knobs[i]), knobs[i + 1]);
    }
    engine_ = std::make_unique<LlamaCppEngine>(
        dir_.path(), standins::free_loopback_port(),
        RuntimeInferenceConfig::calibrate(8192, 4, "linux", "x86_64"),
        LlamaCppEngineOptions{.probes = probes});
    if (start == Start::Now) {
      const auto started = this->start();
      EXPECT_TRUE(started) << started.error().message();
    }
  }

  // Starts the server on the model as kModelId and waits until it answers.
  BrainResult<void> start() {
    return engine_->start_runtime_server(kModelId, model_, 2, std::nullopt);
  }

  static constexpr std::string_view kModelId = "dovra-tavrix-nano";

  [[nodiscard]] LlamaCppEngine& engine() { return *engine_; }
  [[nodiscard]] std::uint16_t port() const { return engine_->port(); }

 private:
  tavrix::testing::TempDir dir_;  // the binaries folder
  std::filesystem::path model_;
  standins::ScopedEnv env_;
  std::unique_ptr<LlamaCppEngine> engine_;
};

}  // namespace tavrix::brain::testing
