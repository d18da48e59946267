#pragma once

// Shared set-up of the core's tests: a configuration whose every folder lies in a temporary
// folder, with the inference port pointing at nothing and the espeak-ng stand-in as the voice.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tavrix/base/sqlite.hpp"
#include "tavrix/core/app_state.hpp"
#include "tavrix/core/core_config.hpp"
#include "tavrix/core/tavrix_core.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::core::testing {

// data/, binaries/, models/ and output/ under `root`, no helper, a loopback port no server
// listens on.
CoreConfig test_config(const std::filesystem::path& root);

// The keys of a JSON object in their written order.
template <typename JsonValue>
std::vector<std::string> keys_of(const JsonValue& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The file's permission bits.
unsigned mode_of(const std::filesystem::path& path);

class CoreTest : public ::testing::Test {
 protected:
  CoreTest() : config_(test_config(dir_.path())) {}

  // A construction with the current configuration; fails the test on error.
  std::shared_ptr<TavrixCore> build();
  // An AppState over the current configuration whose boot tasks are counted, not run.
  std::unique_ptr<AppState> app_state();

  // A plain connection to one of the stores, for checks and for faults.
  base::Database guard_db() const;
  base::Database memory_db() const;
  // module|action|details_json of every audit row, oldest first.
  std::vector<std::string> audit_rows() const;

  tavrix::testing::TempDir dir_;
  CoreConfig config_;
  std::shared_ptr<std::atomic<int>> boot_tasks_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tavrix::core::testing
