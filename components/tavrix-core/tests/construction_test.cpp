// Building the shared core: files and modes, the boot record, the stored settings, the failures
// that abort it, and the once-cell in front of it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <latch>
#include <set>
#include <thread>

#include "core_test_support.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/scope_guard.hpp"
#include "tavrix/brain/model_boot.hpp"
#include "tavrix/brain/model_router.hpp"
#include "tavrix/connect/identity.hpp"
#include "tavrix/connect/identity_file.hpp"
#include "tavrix/core/instance_lock.hpp"
#include "tavrix/ears/audio_input.hpp"
#include "tavrix/hands/device_hands.hpp"
#include "tavrix/standins/llama_server.hpp"
#include "tavrix/testing/private_network.hpp"

namespace tavrix::core::testing {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

unsigned folder_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0777U & ~static_cast<unsigned>(mask);
}

std::string peer_id_of(const TavrixCore& core) {
  return core.connect()->local_peer_id().to_base58();
}

using ConstructionTest = CoreTest;

TEST_F(ConstructionTest, AFreshDataFolderGetsEveryFileWithItsMode) {
  auto core = build();
  ASSERT_TRUE(core);
  const fs::path& data = config_.data_dir;
  for (const char* key : {"vault.key", "memory.key"}) {
    EXPECT_EQ(mode_of(data / key), 0600U) << key;
    EXPECT_EQ(fs::file_size(data / key), 32U) << key;
  }
  EXPECT_EQ(mode_of(data / "p2p_ed25519.key"), 0600U);
  EXPECT_EQ(fs::file_size(data / "p2p_ed25519.key"), 68U);
  EXPECT_TRUE(fs::is_regular_file(data / "tavrix_guard.sqlite"));
  EXPECT_TRUE(fs::is_regular_file(data / "tavrix_memory.sqlite"));
  for (const fs::path& folder :
       {data, config_.models_dir / "llm", config_.models_dir / "whisper",
        config_.models_dir / "tts", config_.models_dir / "vault", config_.output_dir}) {
    EXPECT_EQ(mode_of(folder), folder_mode()) << folder;
  }
  // The folders of the key store and of decrypted copies are private to the user.
  EXPECT_EQ(mode_of(config_.models_dir / "vault/keys"), 0700U);
  EXPECT_EQ(mode_of(config_.models_dir / "runtime"), 0700U);

  // The boot record: module tavrix-core, action boot, details {mode, tier} with sorted keys.
  const std::string tier(brain::device_tier_name(core->hardware().recommended_tier));
  EXPECT_EQ(audit_rows(), std::vector<std::string>{
                              R"(tavrix-core|boot|{"mode":"offline","tier":")" + tier + R"("})"});
  auto row = guard_db().query_text("SELECT scope || ' ' || risk || ' ' || outcome FROM audit_logs");
  EXPECT_EQ(row.value().value_or(""), "app_launch SafeLocal ok");

  EXPECT_EQ(core->operating_mode()->get(), base::OperatingMode::Offline);
  EXPECT_TRUE(core->awake()->get());
  EXPECT_FALSE(core->runtime_lease()->lock()->has_value());
  EXPECT_EQ(core->voice()->get_config(), voice::VoiceConfig{});
  EXPECT_EQ(core->engine()->port(), config_.runtime_port);
  EXPECT_EQ(core->engine()->inference_config(), core->hardware().inference_config);
  EXPECT_EQ(core->engine()->server_path(), config_.binaries_dir / "llama.cpp/llama-server");
  {
    auto ears = core->ears()->lock();
    EXPECT_EQ(ears->whisper_binary_path(), config_.binaries_dir / "whisper.cpp/whisper-cli");
    EXPECT_EQ(ears->model_path(), config_.models_dir / "whisper/ggml-tiny.en.bin");
    EXPECT_EQ(ears->wake_phrase(), "zto mcqon prqyag");
    EXPECT_EQ(ears->sleep_phrase(), "dovra tavrix turn off yourself");
  }
  EXPECT_FALSE(core->connect()->node_running()->get());
  // The agent's companion link is the core's own node (its identity, not a second one).
  EXPECT_EQ(core->agent()->tools().link->describe_peers(), core->connect()->describe_peers());
  EXPECT_EQ(core->agent()->memory(), core->memory());
  EXPECT_TRUE(core->agent()->tasks()->get().empty());
  EXPECT_EQ(core->guard()->list_permissions().value().size(), 14U);
  EXPECT_EQ(core->memory()->list_preferences().value().size(), 10U);
}

TEST_F(ConstructionTest, AnEmptyDataFolderSettingKeepsTheDataInTheCurrentFolder) {
  // TAVRIX_DATA_DIR set to the empty string: discovery keeps the empty path, and every data file
  // is made in the folder the process runs in.
  const fs::path here = dir_ / "here";
  fs::create_directories(here);
  const fs::path started_in = fs::current_path();
  ASSERT_EQ(::chdir(here.c_str()), 0);
  const base::ScopeGuard back([&] { (void)::chdir(started_in.c_str()); });
  DiscoveryInputs inputs;
  inputs.current_dir = here;
  inputs.data_dir_env = "";
  config_.data_dir = discover_config(inputs).data_dir;
  ASSERT_EQ(config_.data_dir, fs::path());

  auto built = TavrixCore::init_runtime_state(config_);
  ASSERT_TRUE(built) << built.error().message();
  for (const char* name : {"tavrix_guard.sqlite", "vault.key", "tavrix_memory.sqlite", "memory.key",
                           "p2p_ed25519.key"}) {
    EXPECT_TRUE(fs::is_regular_file(here / name)) << name;
  }
  EXPECT_EQ(audit_rows().size(), 1U);
}

TEST_F(ConstructionTest, ALaterConstructionReusesWhatAnEarlierOneLeft) {
  auto first = build();
  ASSERT_TRUE(first);
  const std::string vault_key = read_all(config_.data_dir / "vault.key");
  const std::string memory_key = read_all(config_.data_dir / "memory.key");
  const std::string id = peer_id_of(*first);
  // A decrypted copy left by a run that ended without cleaning up is wiped.
  write_all(config_.models_dir / "runtime/dovra-tavrix-core-1.runtime", "weights");

  auto second = build();
  ASSERT_TRUE(second);
  EXPECT_EQ(read_all(config_.data_dir / "vault.key"), vault_key);
  EXPECT_EQ(read_all(config_.data_dir / "memory.key"), memory_key);
  EXPECT_EQ(peer_id_of(*second), id);
  EXPECT_TRUE(fs::is_empty(config_.models_dir / "runtime"));
  EXPECT_EQ(audit_rows().size(), 2U);
}

TEST_F(ConstructionTest, KeyFilesBehindLinksAreReadThroughThem) {
  const fs::path keys = dir_ / "keys-elsewhere";
  fs::create_directories(keys);
  fs::create_directories(config_.data_dir);
  write_all(keys / "vault.key", std::string(32, 'v'));
  write_all(keys / "memory.key", std::string(32, 'm'));
  const connect::Ed25519Keypair pair = connect::Ed25519Keypair::generate().value();
  const base::SecretBytes encoded = connect::encode_private_key(pair);
  write_all(keys / "p2p_ed25519.key",
            std::string(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
  for (const char* name : {"vault.key", "memory.key", "p2p_ed25519.key"}) {
    fs::create_symlink(keys / name, config_.data_dir / name);
  }

  auto core = build();
  ASSERT_TRUE(core);
  EXPECT_EQ(peer_id_of(*core), connect::PeerId::from_public_key(pair.public_key()).to_base58());
  const base::SecretBytes memory_key = core->memory()->ensure_key().value();
  EXPECT_EQ(std::string(memory_key.view().begin(), memory_key.view().end()), std::string(32, 'm'));
  for (const char* name : {"vault.key", "memory.key", "p2p_ed25519.key"}) {
    EXPECT_TRUE(fs::is_symlink(config_.data_dir / name)) << name;
  }
  EXPECT_EQ(read_all(keys / "vault.key"), std::string(32, 'v'));
}

TEST_F(ConstructionTest, AnInstalledSpeechModelIsGivenToTheRecogniser) {
  brain::ModelManager probe(dir_ / "probe-models");
  std::optional<brain::ModelCatalogEntry> lite = probe.find_entry("dovra-tavrix-ears-lite");
  ASSERT_TRUE(lite);
  fs::create_directories(config_.models_dir / "whisper");
  write_all(config_.models_dir / "whisper" / lite->filename, "ggml");
  auto core = build();
  ASSERT_TRUE(core);
  EXPECT_EQ(core->ears()->lock()->model_path(), config_.models_dir / "whisper" / lite->filename);
}

TEST_F(ConstructionTest, StoredSettingsChooseTheModeAndTheVoice) {
  struct Case {
    const char* operating_mode;
    const char* preferred_voice;
    const char* voice_enabled;
    base::OperatingMode mode;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"online", "Daniel", "false", base::OperatingMode::Online, false},
      {"p2p", "", "true", base::OperatingMode::P2P, true},
      {"Online", "Daniel", "False", base::OperatingMode::Offline, true},
      {" p2p", "Daniel", "no", base::OperatingMode::Offline, true},
      {"standby", "Daniel", "", base::OperatingMode::Offline, true},
  };
  ASSERT_TRUE(build());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operating_mode);
    {
      base::Database db = memory_db();
      auto update = db.prepare("UPDATE preferences SET value = ?1 WHERE key = ?2").value();
      for (auto [key, value] : {std::pair{"operating_mode", c.operating_mode},
                                {"preferred_voice", c.preferred_voice},
                                {"voice_enabled", c.voice_enabled}}) {
        update.bind(1, std::string_view(value)).bind(2, std::string_view(key));
        ASSERT_TRUE(update.run());
      }
    }
    auto core = build();
    ASSERT_TRUE(core);
    EXPECT_EQ(core->operating_mode()->get(), c.mode);
    const voice::VoiceConfig voice = core->voice()->get_config();
    EXPECT_EQ(voice.selected_voice, c.preferred_voice);
    EXPECT_EQ(voice.enabled, c.enabled);
    EXPECT_EQ(voice.rate_wpm, 185U);  // never read from a preference
    // Only a stored "p2p" starts the node (in this test's own network namespace); no grant.
    EXPECT_EQ(core->connect()->node_running()->get(), c.mode == base::OperatingMode::P2P);
    EXPECT_EQ(audit_rows().back(),
              std::string(R"(tavrix-core|boot|{"mode":")") +
                  std::string(base::operating_mode_name(c.mode)) + R"(","tier":")" +
                  std::string(brain::device_tier_name(core->hardware().recommended_tier)) +
                  R"("})");
  }
  for (const std::string& row : audit_rows()) EXPECT_FALSE(row.starts_with("tavrix-guard")) << row;

  // In p2p a node that cannot start (its discovery port held by another program) still leaves
  // a working core, with the node stopped.
  ASSERT_TRUE(
      memory_db().exec("UPDATE preferences SET value = 'p2p' WHERE key = 'operating_mode'"));
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in mdns_port{};
  mdns_port.sin_family = AF_INET;
  mdns_port.sin_port = htons(5353);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&mdns_port), sizeof(mdns_port)), 0);
  auto blocked = build();
  ::close(holder);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->operating_mode()->get(), base::OperatingMode::P2P);
  EXPECT_FALSE(blocked->connect()->node_running()->get());
}

TEST_F(ConstructionTest, FailuresAbortWithTheTextOfTheStepThatFailed) {
  // A failure of the operating system reads the same in every component: its description and
  // number, without the operation or the path.
  struct Case {
    const char* name;
    std::function<void(CoreConfig&)> arrange;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"data folder under a file",
       [&](CoreConfig& config) {
         write_all(dir_ / "a-file", "x");
         config.data_dir = dir_ / "a-file" / "data";
       },
       "Guard error: I/O error: Not a directory (os error 20)"},
      {"guard key is a folder",
       [&](CoreConfig& config) { fs::create_directories(config.data_dir / "vault.key"); },
       "Guard error: I/O error: Is a directory (os error 21)"},
      {"guard store is a folder",
       [&](CoreConfig& config) { fs::create_directories(config.data_dir / "tavrix_guard.sqlite"); },
       "Guard error: Database error: unable to open database file"},
      {"memory store is a folder",
       [&](CoreConfig& config) {
         fs::create_directories(config.data_dir / "tavrix_memory.sqlite");
       },
       "Memory error: SQLite error: unable to open database file"},
      {"memory key is a folder",
       [&](CoreConfig& config) { fs::create_directories(config.data_dir / "memory.key"); },
       "Memory error: I/O error: Is a directory (os error 21)"},
      {"identity is a folder",
       [&](CoreConfig& config) { fs::create_directories(config.data_dir / "p2p_ed25519.key"); },
       "Connect error: I/O error: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrix::testing::TempDir root;
    config_ = test_config(root.path());
    c.arrange(config_);
    // Every attempt runs the whole construction again and gets its own text.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto built = TavrixCore::init_runtime_state(config_);
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message(), c.text);
    }
  }
  // The guard step comes first: a data folder that cannot be made never reaches the memory store.
  EXPECT_FALSE(fs::exists(dir_ / "a-file" / "data"));
}

TEST_F(ConstructionTest, OperatingSystemFailuresOfTheCoresPartsReadInTheSameForm) {
  auto core = build();
  ASSERT_TRUE(core);
  const fs::path blocker = dir_ / "a-file";
  write_all(blocker, "x");
  // Each part meets a failure of its own: a folder where a file must go, a file where a folder
  // must be.
  const brain::ModelCatalogEntry model = core->models()->catalog_definitions().at(0);
  fs::create_directories(core->models()->package_path(model));
  fs::create_directories(dir_ / "mess");
  write_all(dir_ / "mess" / "notes.txt", "x");
  fs::remove_all(config_.output_dir);
  write_all(config_.output_dir, "x");

  // The text the core shows for a failed call.
  const auto text_of = [](auto result) -> std::string {
    if (result) return "(no failure)";
    return CoreError(std::move(result).error()).message();
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {text_of(core->models()->delete_model(model.id)),
       "Brain error: I/O error: Is a directory (os error 21)"},
      {text_of(
           core->hands()->organize_directory((dir_ / "mess").string(), hands::OrganizeMode::Apply)),
       "Hands error: I/O error: Not a directory (os error 20)"},
      {text_of(ears::write_wav_from_base64("UklGRg==", blocker / "upload.wav")),
       "Ears error: I/O error: Not a directory (os error 20)"},
      {CoreError(OsError::from_errno(EACCES)).message(),
       "I/O error: Permission denied (os error 13)"},
  };
  for (const auto& [shown, expected] : cases) EXPECT_EQ(shown, expected);
}

TEST_F(ConstructionTest, AnIdentityOfGarbageGivesANewPeerEachStartAndStaysAsItWas) {
  fs::create_directories(config_.data_dir);
  write_all(config_.data_dir / "p2p_ed25519.key", "garbage");
  auto one = build();
  auto two = build();
  ASSERT_TRUE(one && two);
  EXPECT_NE(peer_id_of(*one), peer_id_of(*two));
  EXPECT_EQ(read_all(config_.data_dir / "p2p_ed25519.key"), "garbage");
}

TEST_F(ConstructionTest, ConcurrentFirstCallersShareOneConstruction) {
  auto state = app_state();
  constexpr int kCallers = 8;
  std::latch start(kCallers);
  std::vector<std::shared_ptr<TavrixCore>> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto core = state->ensure_runtime_state();
      if (core) got[i] = *core;
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(got[0]);
  for (const auto& core : got) EXPECT_EQ(core, got[0]);
  EXPECT_EQ(*boot_tasks_, 1);
  EXPECT_EQ(audit_rows().size(), 1U);  // one construction, one boot record
  EXPECT_EQ(state->core(), got[0]);
  EXPECT_EQ(state->ensure_runtime_state().value(), got[0]);
}

TEST_F(ConstructionTest, AFailedConstructionKeepsNothingAndEveryWaiterTriesAgain) {
  write_all(dir_ / "a-file", "x");
  auto attempts = std::make_shared<std::atomic<int>>(0);
  AppState state(AppStateOptions{.discover =
                                     [&, attempts] {
                                       ++*attempts;
                                       return config_;
                                     },
                                 .spawn = [count = boot_tasks_](const auto&) { ++*count; }});
  config_.data_dir = dir_ / "a-file" / "data";

  constexpr int kCallers = 4;
  std::latch start(kCallers);
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto core = state.ensure_runtime_state();
      errors[i] = core ? "built" : core.error();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(*attempts, kCallers);
  for (const std::string& error : errors) EXPECT_TRUE(error.starts_with("Guard error: ")) << error;
  EXPECT_EQ(state.core(), nullptr);
  EXPECT_EQ(*boot_tasks_, 0);

  // The cause removed, the next call builds the core with a fresh configuration.
  config_ = test_config(dir_.path());
  auto core = state.ensure_runtime_state();
  ASSERT_TRUE(core) << core.error();
  EXPECT_EQ(*attempts, kCallers + 1);
  EXPECT_EQ(*boot_tasks_, 1);
}

// A program's state holds its data folder for the rest of the process: from its start when the
// folder exists, else (the start makes nothing) from its first construction, which fails with
// the lock's message and makes nothing when another instance took the folder meanwhile. Once it
// is held, the state of a second program is refused at its start, naming the holder.
TEST_F(ConstructionTest, AProgramsStateHoldsItsDataFolderFromItsStartOrFirstConstruction) {
  const std::string in_use = "the data folder " + config_.data_dir.string() +
                             " is in use by another running DOVRA TAVRIX (process " +
                             std::to_string(::getpid()) +
                             "); only one may use a data folder at a time";
  const std::unique_ptr<AppState> first = app_state();
  ASSERT_TRUE(first->hold_data_folder());
  EXPECT_FALSE(fs::exists(config_.data_dir));
  {
    const auto other = InstanceLock::acquire(config_.data_dir);
    ASSERT_TRUE(other);
    const auto refused = first->ensure_runtime_state();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), in_use);
    EXPECT_EQ(std::distance(fs::directory_iterator(config_.data_dir), fs::directory_iterator()),
              1);  // the other holder's lock file alone
  }
  ASSERT_TRUE(first->ensure_runtime_state());

  const std::unique_ptr<AppState> second = app_state();
  const auto held = second->hold_data_folder();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), in_use);
  EXPECT_EQ(held.error().holder, ::getpid());
}

TEST_F(ConstructionTest, TheBootTaskStartsBeforeTheCellIsFilledAndItsFailureIsSilent) {
  AppState* state_seen = nullptr;
  bool cell_empty_at_spawn = false;
  std::shared_ptr<TavrixCore> booted;
  std::unique_ptr<AppState> state;
  state = std::make_unique<AppState>(
      AppStateOptions{.discover = [this] { return config_; },
                      .spawn =
                          [&](const std::function<void()>& job) {
                            state_seen = state.get();
                            cell_empty_at_spawn = state->core() == nullptr;
                            job();  // no model is installed: the boot fails, and nobody hears of it
                          }});
  auto core = state->ensure_runtime_state();
  ASSERT_TRUE(core) << core.error();
  EXPECT_EQ(state_seen, state.get());
  EXPECT_TRUE(cell_empty_at_spawn);
  EXPECT_FALSE(core.value()->engine()->active_model_id());
  auto boot = boot_local_brain(**core);
  ASSERT_FALSE(boot);
  EXPECT_EQ(boot.error().message(),
            "Brain error: Model not installed on disk: No compatible DOVRA TAVRIX model found in "
            "encrypted vault or local models directory");
}

TEST_F(ConstructionTest, TheWayOutWaitsUntilTheBootTaskHasLetGoOfTheCore) {
  using std::chrono::milliseconds;
  std::function<void()> kept;  // the spawner holds the job, as a thread not yet done would
  AppState state(
      AppStateOptions{.discover = [this] { return config_; },
                      .spawn = [&](std::function<void()> job) { kept = std::move(job); }});
  EXPECT_TRUE(state.wait_for_boot_task(milliseconds(0)));  // none started

  auto core = state.ensure_runtime_state();
  ASSERT_TRUE(core) << core.error();
  EXPECT_FALSE(state.wait_for_boot_task(milliseconds(20)));
  kept();                           // the boot fails (no model) and lets go of its handle
  EXPECT_EQ(core->use_count(), 2);  // the cell's and this one
  EXPECT_FALSE(state.wait_for_boot_task(milliseconds(0)));  // the job itself is still held
  kept = nullptr;
  EXPECT_TRUE(state.wait_for_boot_task(milliseconds(0)));

  // A job that its spawner drops unrun counts as ended too.
  AppState dropping(AppStateOptions{.discover = [this] { return config_; },
                                    .spawn = [](const std::function<void()>& /*job*/) {}});
  config_ = test_config(dir_ / "second");
  ASSERT_TRUE(dropping.ensure_runtime_state());
  EXPECT_TRUE(dropping.wait_for_boot_task(milliseconds(0)));
}

// A language model the user selects right after start-up wins over the boot task's choice by
// tier, however late the boot task runs: it changes neither the selection nor the server.
TEST_F(ConstructionTest, ASelectionMadeAfterStartUpSurvivesTheBootTask) {
  standins::install_llama_server(config_.binaries_dir);
  const brain::ModelManager library(config_.models_dir);
  for (const std::string_view id : {brain::kCoreModelId, brain::kSmartModelId}) {
    const fs::path weights = library.plaintext_path(*library.find_entry(id));
    fs::create_directories(weights.parent_path());
    write_all(weights, std::string(2048, 'w'));
  }
  std::function<void()> boot_task;  // held, as a boot thread that has not run yet
  AppState state(
      AppStateOptions{.discover = [this] { return config_; },
                      .spawn = [&](std::function<void()> job) { boot_task = std::move(job); }});
  auto core = state.ensure_runtime_state();
  ASSERT_TRUE(core) << core.error();
  brain::LlamaCppEngine& engine = *(*core)->engine();

  const auto selected = brain::select_model(*(*core)->models(), (*core)->hardware(), engine,
                                            brain::kSmartModelId, [](const fs::path&) {});
  ASSERT_TRUE(selected) << selected.error().message();
  ASSERT_TRUE(selected->running);
  const auto server = engine.server_pid();

  ASSERT_TRUE(boot_task);
  boot_task();  // the boot's own choice would be core on any machine
  boot_task = nullptr;
  EXPECT_EQ((*core)->models()->active_llm_model(), brain::kSmartModelId);
  EXPECT_EQ(engine.active_model_id(), std::string(brain::kSmartModelId));
  EXPECT_EQ(engine.server_pid(), server);
  EXPECT_TRUE(engine.runtime_status().running);
}

}  // namespace
}  // namespace tavrix::core::testing
