#pragma once

// Commands on a real core in a temporary folder: the core's configuration points every folder
// there, the inference port at nothing and the voice at the espeak-ng stand-in. Boot tasks are
// counted, not run.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core_runner.hpp"
#include "dispatcher.hpp"
#include "recording.hpp"
#include "tavrix/core/app_state.hpp"
#include "tavrix/core/core_config.hpp"
#include "tavrix/standins/llama_server.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::desktop::testing {

class CoreCommandTest : public ::testing::Test {
 protected:
  CoreCommandTest() {
    config_.data_dir = dir_ / "data";
    config_.binaries_dir = dir_ / "binaries";
    config_.models_dir = dir_ / "models";
    config_.output_dir = dir_ / "output";
    config_.runtime_port = standins::free_loopback_port();
    config_.test_seam = core::CoreTestSeam{
        .catalog = {},
        .web_search_endpoint = "http://127.0.0.1:9",
        .voice_program = std::filesystem::path(TAVRIX_STANDINS_DIR) / "espeak-ng",
        .ears_options = {}};
  }
  ~CoreCommandTest() override { dispatcher_.wait_idle(); }

  // Dispatches one call and waits for its answer, as shown() writes it; "<not dispatched>" for a
  // name that is no command.
  std::string call(std::string_view name, const std::string& args = "{}") {
    return call_on(dispatcher_, name, args);
  }
  // The same through another dispatcher (a second program on the same folders).
  std::string call_on(CommandDispatcher& dispatcher, std::string_view name,
                      const std::string& args = "{}") {
    auto responder = std::make_shared<RecordingResponder>();
    if (!dispatcher.dispatch(name, base::Json::parse(args), responder, events_)) {
      return "<not dispatched>";
    }
    return shown(responder->wait());
  }

  // The JSON of a call that must succeed.
  base::Json call_ok(std::string_view name, const std::string& args = "{}") {
    const std::string answer = call(name, args);
    EXPECT_TRUE(answer.starts_with("ok ")) << name << ": " << answer;
    if (!answer.starts_with("ok ")) return nullptr;
    return base::Json::parse(answer.substr(3));
  }

  tavrix::testing::TempDir dir_;
  core::CoreConfig config_;
  std::shared_ptr<std::atomic<int>> constructions_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> boot_tasks_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<core::AppState> state_ = std::make_shared<core::AppState>(core::AppStateOptions{
      .discover =
          [this] {
            ++*constructions_;
            return config_;
          },
      .spawn = [count = boot_tasks_](const std::function<void()>& /*job*/) { ++*count; }});
  std::shared_ptr<RecordingSink> events_ = std::make_shared<RecordingSink>();
  CommandDispatcher dispatcher_{std::make_shared<CoreCommandRunner>(state_)};
};

}  // namespace tavrix::desktop::testing
