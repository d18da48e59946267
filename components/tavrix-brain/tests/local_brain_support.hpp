#pragma once

// A model library in a temporary folder whose catalogue digests match one generated model file
// (so any row can be installed in the clear or sealed), the inference server stand-in in a
// binaries folder, and an engine on a free port with a quick probe schedule.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brain_test_support.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/brain/hardware_profile.hpp"
#include "tavrix/brain/llama_cpp_engine.hpp"
#include "tavrix/brain/model_manager.hpp"
#include "tavrix/standins/llama_server.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::brain::testing {

class LocalBrainTest : public ::testing::Test {
 protected:
  LocalBrainTest() {
    env_.set("TAVRIX_STANDIN_LAUNCH_RECORD", launches_.string());
    env_.set("TAVRIX_STANDIN_RECORD", requests_.string());
    const std::string digest = base::sha256_hex(content_);
    models_ = std::make_unique<ModelManager>(
        dir_ / "models", ModelManagerOptions{.catalog =
                                                 [digest] {
                                                   std::vector<ModelCatalogEntry> rows =
                                                       builtin_model_catalog();
                                                   for (ModelCatalogEntry& row : rows)
                                                     row.expected_sha256 = digest;
                                                   return rows;
                                                 },
                                             .timeouts = {}});
    hardware_.recommended_tier = DeviceTier::Workstation;
    hardware_.total_ram_mb = 32768;
    hardware_.available_ram_mb = 20000;
    hardware_.recommended_threads = 3;
  }

  // The model's weights as a plaintext file in the models folder.
  std::filesystem::path install_plain(std::string_view id) {
    const std::filesystem::path path = models_->plaintext_path(row(id));
    write_bytes(path, content_);
    return path;
  }

  // The model sealed into the vault (its plaintext wiped).
  std::filesystem::path install_sealed(std::string_view id) {
    install_plain(id);
    auto sealed = models_->seal_model_encrypted(id, RemovePlaintext::Yes);
    EXPECT_TRUE(sealed) << sealed.error().message();
    return models_->package_path(row(id));
  }

  ModelCatalogEntry row(std::string_view id) const {
    auto found = models_->find_entry(id);
    if (!found) throw std::runtime_error("no catalogue row " + std::string(id));
    return *found;
  }

  std::filesystem::path install_server() { return standins::install_llama_server(binaries_); }

  LlamaCppEngine& engine() {
    if (!engine_) {
      engine_ = std::make_unique<LlamaCppEngine>(
          binaries_, port_, RuntimeInferenceConfig::calibrate(6000, 4, "linux", "x86_64"),
          LlamaCppEngineOptions{.probes = {1000, std::chrono::milliseconds(20)}});
    }
    return *engine_;
  }

  // The stand-in's start records, oldest first.
  std::vector<base::Json> launches() const {
    std::vector<base::Json> out;
    for (const auto& line : standins::read_lines(launches_)) out.push_back(base::Json::parse(line));
    return out;
  }
  // The chat request bodies the stand-ins received, oldest first.
  std::vector<std::string> requests() const { return standins::read_lines(requests_); }

  std::vector<std::string> runtime_files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(models_->runtime_dir())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  base::Bytes content_ = pattern(16 * 1024);
  tavrix::testing::TempDir dir_;
  std::filesystem::path binaries_ = dir_ / "bin";
  std::filesystem::path launches_ = dir_ / "launches.jsonl";
  std::filesystem::path requests_ = dir_ / "requests.jsonl";
  std::uint16_t port_ = standins::free_loopback_port();
  standins::ScopedEnv env_;
  std::unique_ptr<ModelManager> models_;
  HardwareProfile hardware_;
  std::unique_ptr<LlamaCppEngine> engine_;  // last: its server goes before the folders
};

}  // namespace tavrix::brain::testing
