// Choosing and starting the start model by device tier, the start, stop, selection and release
// commands against the inference server stand-in, and finding the speech model's file.

#include "tavrix/brain/model_boot.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local_brain_support.hpp"
#include "tavrix/brain/model_router.hpp"
#include "tavrix/testing/processes.hpp"
#include "tavrix/testing/scoped_thread.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;
using enum CompatibilityLevel;
using enum DeviceTier;

constexpr std::string_view kEarsLite = "dovra-tavrix-ears-lite";
constexpr std::string_view kEarsPro = "dovra-tavrix-ears-pro";
constexpr std::string_view kNoCompatibleModel =
    "Model not installed on disk: No compatible DOVRA TAVRIX model found in encrypted vault or "
    "local models directory";

bool reaped(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

struct Listed {
  std::string_view id;
  CompatibilityLevel compatibility = Compatible;
  std::uint64_t estimated_ram_mb = 0;  // 0 keeps the catalogue's figure
};

// Listing rows: the built-in catalogue with exactly the `installed` rows installed.
std::vector<ModelCatalogEntry> listing(const std::vector<Listed>& installed) {
  std::vector<ModelCatalogEntry> rows = builtin_model_catalog();
  for (ModelCatalogEntry& row : rows) {
    for (const Listed& listed : installed) {
      if (listed.id != row.id) continue;
      row.installed = true;
      row.compatibility = listed.compatibility;
      if (listed.estimated_ram_mb != 0) row.estimated_ram_mb = listed.estimated_ram_mb;
    }
  }
  return rows;
}

TEST(ChooseBootModelTest, ByTier) {
  struct Case {
    const char* name;
    DeviceTier tier;
    std::vector<Listed> installed;
    std::optional<std::string_view> chosen;
  };
  const Case cases[] = {
      {"ultra compact takes the smallest",
       UltraCompact,
       {{kCoreModelId}, {kNanoModelId}},
       kNanoModelId},
      {"ultra compact without nano", UltraCompact, {{kSmartModelId}, {kCoreModelId}}, kCoreModelId},
      {"ultra compact: the earliest among equals",
       UltraCompact,
       {{kSmartModelId, Compatible, 900}, {kCoreModelId, Compatible, 900}},
       kCoreModelId},
      {"ultra compact skips a model that cannot fit",
       UltraCompact,
       {{kNanoModelId, InsufficientRam}, {kCoreModelId, TightRam}},
       kCoreModelId},
      {"compact takes core",
       Compact,
       {{kNanoModelId}, {kCoreModelId}, {kSmartModelId}},
       kCoreModelId},
      {"compact without core takes the first",
       Compact,
       {{kSmartModelId}, {kNanoModelId}},
       kNanoModelId},
      {"balanced takes core", Balanced16GB, {{kAdvancedModelId}, {kCoreModelId}}, kCoreModelId},
      {"balanced without core takes the first",
       Balanced16GB,
       {{kAdvancedModelId}, {kSmartModelId}},
       kSmartModelId},
      {"balanced skips a core that cannot fit",
       Balanced16GB,
       {{kCoreModelId, InsufficientRam}, {kAdvancedModelId}},
       kAdvancedModelId},
      {"workstation takes advanced",
       Workstation,
       {{kNanoModelId}, {kCoreModelId}, {kAdvancedModelId}},
       kAdvancedModelId},
      {"workstation without advanced takes core",
       Workstation,
       {{kNanoModelId}, {kSmartModelId}, {kCoreModelId}},
       kCoreModelId},
      {"workstation with only smart", Workstation, {{kSmartModelId}}, kSmartModelId},
      {"workstation with advanced unfit",
       Workstation,
       {{kAdvancedModelId, InsufficientRam}, {kNanoModelId}},
       kNanoModelId},
      {"only speech models", Workstation, {{kEarsLite}, {kEarsPro}}, std::nullopt},
      {"only unfit models", Compact, {{kNanoModelId, InsufficientRam}}, std::nullopt},
      {"nothing installed", UltraCompact, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto chosen = choose_boot_model(listing(c.installed), c.tier);
    EXPECT_EQ(chosen, c.chosen ? std::optional<std::string>(*c.chosen) : std::nullopt) << c.name;
  }
}

class ModelBootTest : public testing::LocalBrainTest {
 protected:
  // The --model argument of the latest start.
  std::string launched_model() const { return launches().back()["argv"][2].get<std::string>(); }
};

TEST_F(ModelBootTest, BootStartsTheTierChoiceAndKeepsAHealthyServerOnTheSameModel) {
  install_server();
  install_plain(kCoreModelId);
  install_sealed(kAdvancedModelId);

  const auto status = boot_local_brain(*models_, hardware_, engine());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->running);
  EXPECT_EQ(status->active_model_id, kAdvancedModelId);
  EXPECT_TRUE(status->encrypted_runtime_active);
  EXPECT_EQ(*status, engine().runtime_status());
  EXPECT_EQ(models_->active_llm_model(), kAdvancedModelId);
  ASSERT_EQ(launches().size(), 1U);
  EXPECT_EQ(fs::path(launched_model()).parent_path(), models_->runtime_dir());
  EXPECT_EQ(launches()[0]["argv"][10], "3");  // the profile's threads
  const auto pid = engine().server_pid();

  // Booting again keeps the running server and wipes the second copy.
  const auto again = start_local_brain(*models_, hardware_, engine());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(engine().server_pid(), pid);
  EXPECT_EQ(launches().size(), 1U);
  EXPECT_EQ(runtime_files().size(), 1U);

  // A smaller machine chooses core, in the clear; the decrypted copy goes with the old server.
  hardware_.recommended_tier = Balanced16GB;
  const auto compact = boot_local_brain(*models_, hardware_, engine());
  ASSERT_TRUE(compact) << compact.error().message();
  EXPECT_EQ(compact->active_model_id, kCoreModelId);
  EXPECT_FALSE(compact->encrypted_runtime_active);
  EXPECT_EQ(launched_model(), models_->plaintext_path(row(kCoreModelId)).string());
  EXPECT_TRUE(reaped(*pid));
  EXPECT_TRUE(runtime_files().empty());
}

TEST_F(ModelBootTest, BootWithoutACompatibleModelFailsAndChangesNothing) {
  install_server();
  hardware_.total_ram_mb = 6000;  // advanced needs more than this leaves
  install_plain(kAdvancedModelId);
  install_plain(kEarsLite);
  for (const DeviceTier tier : {UltraCompact, Compact, Balanced16GB, Workstation}) {
    hardware_.recommended_tier = tier;
    const auto status = boot_local_brain(*models_, hardware_, engine());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), kNoCompatibleModel);
  }
  EXPECT_EQ(models_->active_llm_model(), kCoreModelId);
  EXPECT_TRUE(launches().empty());
  EXPECT_FALSE(engine().runtime_status().running);
}

TEST_F(ModelBootTest, AFailedBootKeepsItsSelection) {
  hardware_.recommended_tier = UltraCompact;
  install_sealed(kNanoModelId);

  // No server program: nothing runs, the copy is wiped.
  auto status = boot_local_brain(*models_, hardware_, engine());
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message().starts_with("Inference runtime missing: "))
      << status.error().message();
  EXPECT_EQ(models_->active_llm_model(), kNanoModelId);
  EXPECT_TRUE(runtime_files().empty());

  // A package that does not authenticate cannot be prepared.
  install_server();
  models_->set_active_llm_model(std::string(kCoreModelId));
  const fs::path package = models_->package_path(row(kNanoModelId));
  base::Bytes bytes = testing::read_bytes(package);
  bytes[bytes.size() - 1] ^= 0x01;
  testing::write_bytes(package, bytes);
  status = boot_local_brain(*models_, hardware_, engine());
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message().starts_with("Model crypto error: "))
      << status.error().message();
  EXPECT_EQ(models_->active_llm_model(), kNanoModelId);
  EXPECT_TRUE(launches().empty());
  EXPECT_TRUE(runtime_files().empty());
}

TEST_F(ModelBootTest, StopEndsTheServerAndKeepsTheSelections) {
  install_server();
  install_plain(kSmartModelId);
  ASSERT_TRUE(start_local_brain(*models_, hardware_, engine()));
  const auto pid = engine().server_pid();
  ASSERT_TRUE(pid);
  models_->set_active_whisper_model(std::string(kEarsPro));

  const RuntimeStatus stopped = stop_local_brain(engine());
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.active_model_id, std::nullopt);
  EXPECT_EQ(stopped.last_started_at, std::nullopt);
  EXPECT_TRUE(reaped(*pid));
  EXPECT_EQ(models_->active_llm_model(), kSmartModelId);
  EXPECT_EQ(models_->active_whisper_model(), kEarsPro);
  EXPECT_EQ(stop_local_brain(engine()), stopped);  // nothing running: nothing to do
}

class SelectModelTest : public ModelBootTest {
 protected:
  SelectModelTest() {
    install_server();
    install_plain(kCoreModelId);
    install_sealed(kNanoModelId);
  }

  BrainResult<RuntimeStatus> select(std::string_view id) {
    return select_model(*models_, hardware_, engine(), id,
                        [this](const fs::path& path) { speech_paths_.push_back(path); });
  }

  std::vector<fs::path> speech_paths_;
};

TEST_F(SelectModelTest, UnknownOrMissingModelsChangeNothing) {
  ASSERT_TRUE(select(kCoreModelId));
  const RuntimeStatus before = engine().runtime_status();
  const struct {
    std::string_view id;
    std::string_view error;
  } cases[] = {
      {"nope", "Model not found: nope"},
      {"", "Model not found: "},
      {kSmartModelId, "Model not installed on disk: dovra-tavrix-smart"},
      {kEarsPro, "Model not installed on disk: dovra-tavrix-ears-pro"},
  };
  for (const auto& c : cases) {
    const auto status = select(c.id);
    ASSERT_FALSE(status) << c.id;
    EXPECT_EQ(status.error().message(), c.error);
  }
  EXPECT_EQ(models_->active_llm_model(), kCoreModelId);
  EXPECT_EQ(models_->active_whisper_model(), kEarsLite);
  EXPECT_TRUE(speech_paths_.empty());
  EXPECT_EQ(engine().runtime_status(), before);
  EXPECT_EQ(launches().size(), 1U);
}

TEST_F(SelectModelTest, LanguageModelsStartAndARunningOneIsKept) {
  const auto core = select(kCoreModelId);
  ASSERT_TRUE(core) << core.error().message();
  EXPECT_EQ(core->active_model_id, kCoreModelId);
  EXPECT_TRUE(core->running);
  const auto core_pid = engine().server_pid();

  const auto nano = select(kNanoModelId);
  ASSERT_TRUE(nano) << nano.error().message();
  EXPECT_EQ(nano->active_model_id, kNanoModelId);
  EXPECT_TRUE(nano->encrypted_runtime_active);
  EXPECT_EQ(models_->active_llm_model(), kNanoModelId);
  EXPECT_TRUE(reaped(*core_pid));
  const auto nano_pid = engine().server_pid();

  const auto again = select(kNanoModelId);
  ASSERT_TRUE(again);
  EXPECT_EQ(engine().server_pid(), nano_pid);
  EXPECT_EQ(again->last_started_at, nano->last_started_at);
  EXPECT_EQ(runtime_files().size(), 1U);  // the second copy is wiped
  EXPECT_EQ(launches().size(), 2U);
  EXPECT_TRUE(speech_paths_.empty());
}

TEST_F(SelectModelTest, AFailedStartKeepsTheNewSelection) {
  ASSERT_TRUE(select(kCoreModelId));
  const auto pid = engine().server_pid();
  install_plain(kSmartModelId);
  fs::remove(binaries_ / "llama.cpp" / "llama-server");

  const auto status = select(kSmartModelId);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message().starts_with("Inference runtime missing: "));
  EXPECT_EQ(models_->active_llm_model(), kSmartModelId);
  // The missing program is found before anything is stopped.
  EXPECT_EQ(engine().server_pid(), pid);
  EXPECT_EQ(engine().runtime_status().active_model_id, kCoreModelId);
}

TEST_F(SelectModelTest, SpeechModelsOnlyRepointTheRecogniser) {
  ASSERT_TRUE(select(kCoreModelId));
  const RuntimeStatus before = engine().runtime_status();
  const fs::path pro = install_plain(kEarsPro);
  const fs::path lite = install_sealed(kEarsLite);

  const auto first = select(kEarsPro);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, before);
  const auto second = select(kEarsLite);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, before);

  EXPECT_EQ(speech_paths_, (std::vector<fs::path>{pro, lite}));  // plaintext, then the package
  EXPECT_EQ(models_->active_whisper_model(), kEarsLite);
  EXPECT_EQ(models_->active_llm_model(), kCoreModelId);
  EXPECT_EQ(launches().size(), 1U);
  EXPECT_TRUE(runtime_files().empty());  // nothing decrypted
}

TEST_F(SelectModelTest, DeactivatingAnyLanguageModelStopsTheServer) {
  ASSERT_TRUE(select(kCoreModelId));
  const RuntimeStatus running = engine().runtime_status();
  for (const std::string_view id : {std::string_view("nope"), kEarsLite, kEarsPro}) {
    EXPECT_EQ(deactivate_model(*models_, engine(), id), running) << id;
  }
  const auto pid = engine().server_pid();

  // Smart is neither running nor installed, yet it is a language model.
  const RuntimeStatus stopped = deactivate_model(*models_, engine(), kSmartModelId);
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.active_model_id, std::nullopt);
  EXPECT_TRUE(reaped(*pid));
  EXPECT_EQ(models_->active_llm_model(), kCoreModelId);
  const auto listed = models_->list_model_catalog(hardware_);
  EXPECT_TRUE(std::ranges::find(listed, kCoreModelId, &ModelCatalogEntry::id)->active);
}

class ResolveModelPathTest : public testing::LocalBrainTest {};

TEST_F(ResolveModelPathTest, SelectedSpeechModelElseFirstInstalledElseNothing) {
  EXPECT_EQ(resolve_model_path(*models_), std::nullopt);
  install_plain(kCoreModelId);
  EXPECT_EQ(resolve_model_path(*models_), std::nullopt);  // language models do not count

  // The selected one (lite) is missing: the other one.
  const fs::path pro = install_plain(kEarsPro);
  EXPECT_EQ(resolve_model_path(*models_), pro);

  // An empty file counts: only existence is tested.
  const fs::path lite = models_->plaintext_path(row(kEarsLite));
  testing::write_bytes(lite, {});
  EXPECT_EQ(resolve_model_path(*models_), lite);

  // A package is preferred to the plaintext, whatever is in it.
  const fs::path package = models_->package_path(row(kEarsLite));
  testing::write_bytes(package, {});
  EXPECT_EQ(resolve_model_path(*models_), package);

  models_->set_active_whisper_model(std::string(kEarsPro));
  EXPECT_EQ(resolve_model_path(*models_), pro);
  models_->set_active_whisper_model(std::string(kCoreModelId));  // not a speech model
  EXPECT_EQ(resolve_model_path(*models_), package);
}

TEST_F(ResolveModelPathTest, OpensNothing) {
  // A file nobody may read is still the answer.
  models_->set_active_whisper_model(std::string(kEarsPro));
  const fs::path pro = install_plain(kEarsPro);
  ASSERT_EQ(::chmod(pro.c_str(), 0), 0);
  EXPECT_EQ(resolve_model_path(*models_), pro);
  // A dangling link in the vault is a package that is there.
  const fs::path package = models_->package_path(row(kEarsPro));
  fs::create_symlink(dir_ / "gone", package);
  EXPECT_EQ(resolve_model_path(*models_), package);
}

// The boot at start-up gives way to the user: a language model selected after start-up, before
// the boot runs or while its server still loads, is the one that runs and stays selected.
TEST_F(ModelBootTest, TheStartupBootYieldsToASelectionMadeAfterStartUp) {
  install_server();
  install_plain(kNanoModelId);
  install_plain(kCoreModelId);
  hardware_.recommended_tier = Balanced16GB;  // the boot's own choice: core
  const auto select = [&](std::string_view id) {
    return select_model(*models_, hardware_, engine(), id, [](const fs::path&) {});
  };

  // Selected before the boot ran: the boot changes nothing.
  std::uint64_t seen = models_->llm_selection_serial();
  ASSERT_TRUE(select(kNanoModelId));
  const auto pid = engine().server_pid();
  auto booted = boot_local_brain_at_startup(*models_, hardware_, engine(), seen);
  ASSERT_TRUE(booted) << booted.error().message();
  EXPECT_EQ(*booted, std::nullopt);
  EXPECT_EQ(models_->active_llm_model(), kNanoModelId);
  EXPECT_EQ(engine().active_model_id(), std::string(kNanoModelId));
  EXPECT_EQ(engine().server_pid(), pid);
  EXPECT_EQ(launches().size(), 1U);

  // Selected while the boot's server loads: the boot stops its server and gives way.
  engine().stop_runtime_server();
  // Long enough for the selection below to come while the boot's server still loads.
  env_.set("TAVRIX_STANDIN_HEALTHY_AFTER_MS", "5000");
  seen = models_->llm_selection_serial();
  std::optional<BrainResult<std::optional<RuntimeStatus>>> boot;
  // On an early way out, the engine's end ends the boot's wait for its server.
  tavrix::testing::ScopedThread boot_task(
      [&] { boot = boot_local_brain_at_startup(*models_, hardware_, engine(), seen); },
      [&] { engine().shutdown(); });
  ASSERT_TRUE(tavrix::testing::eventually([&] { return launches().size() == 2U; }));
  const auto selected = select(kNanoModelId);
  boot_task.join();
  ASSERT_TRUE(selected) << selected.error().message();
  EXPECT_TRUE(selected->running);
  EXPECT_EQ(selected->active_model_id, kNanoModelId);
  ASSERT_TRUE(boot && *boot) << boot->error().message();
  EXPECT_EQ(**boot, std::nullopt);
  EXPECT_EQ(models_->active_llm_model(), kNanoModelId);
  EXPECT_EQ(engine().active_model_id(), std::string(kNanoModelId));
  const auto launched = launches();
  ASSERT_EQ(launched.size(), 3U);
  EXPECT_EQ(launched[1]["argv"][2], models_->plaintext_path(row(kCoreModelId)).string());
  EXPECT_TRUE(reaped(launched[1]["pid"].get<pid_t>()));
  EXPECT_EQ(launched[2]["argv"][2], models_->plaintext_path(row(kNanoModelId)).string());

  // Without a selection it is the ordinary boot.
  engine().stop_runtime_server();
  env_.set("TAVRIX_STANDIN_HEALTHY_AFTER_MS", "0");
  booted =
      boot_local_brain_at_startup(*models_, hardware_, engine(), models_->llm_selection_serial());
  ASSERT_TRUE(booted && *booted);
  EXPECT_EQ((*booted)->active_model_id, kCoreModelId);
  EXPECT_EQ(models_->active_llm_model(), kCoreModelId);
}

}  // namespace
}  // namespace tavrix::brain
