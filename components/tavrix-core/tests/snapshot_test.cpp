// The status snapshot: its fourteen members, the audit chain's verdict and its failures.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core_test_support.hpp"

namespace tavrix::core::testing {
namespace {

using namespace std::chrono_literals;

using SnapshotTest = CoreTest;

TEST_F(SnapshotTest, HoldsTheFourteenMembersInOrderFromEveryComponent) {
  auto core = build();
  ASSERT_TRUE(core);
  // Set by hand so that active_awake has a known value here and can be seen to change further
  // down.
  core->awake()->replace(false);
  const CoreSnapshot snapshot = core->build_snapshot().value();
  const base::OrderedJson json = serialize_core_snapshot(snapshot);
  // The ordered JSON type keeps members as they were inserted, so this list checks the sequence
  // and not only the names.
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{
                               "brand", "owner", "website", "operating_mode", "active_awake",
                               "hardware", "brain", "ears", "voice", "memory", "connect",
                               "os_capabilities", "audit_chain_valid", "audit_entries_count"}));
  EXPECT_EQ(json["brand"], "DOVRA TAVRIX");
  EXPECT_EQ(json["owner"], "BRIMVALE PRIVATE LIMITED");
  EXPECT_EQ(json["website"], "https://brimvale.example");
  EXPECT_EQ(json["operating_mode"], "offline");
  EXPECT_EQ(json["active_awake"], false);
  EXPECT_EQ(json["hardware"], brain::serialize_hardware_profile(core->hardware()));
  EXPECT_EQ(json["brain"]["running"], false);
  EXPECT_EQ(json["brain"]["key_backend"], "restricted_local_keystore");
  EXPECT_EQ(json["ears"]["model_path"], (config_.models_dir / "whisper/ggml-tiny.en.bin").string());
  EXPECT_EQ(json["ears"]["model_found"], false);
  EXPECT_EQ(json["voice"], voice::serialize_voice_config(voice::VoiceConfig{}));
  EXPECT_EQ(json["memory"]["total_preferences"], 10);
  EXPECT_EQ(json["memory"]["encrypted_at_rest"], true);
  EXPECT_EQ(json["connect"]["local_peer_id"], core->connect()->local_peer_id().to_base58());
  EXPECT_EQ(json["connect"]["node_running"], false);
  EXPECT_EQ(json["os_capabilities"]["mac_helper_available"], false);
  EXPECT_EQ(json["os_capabilities"]["accessibility_trusted"], false);
  EXPECT_EQ(json["os_capabilities"]["limitations"].size(), 1U);
  EXPECT_EQ(json["audit_chain_valid"], true);
  // The type is checked apart from the value, since a signed 1 would compare equal to 1 as well.
  EXPECT_TRUE(json["audit_entries_count"].is_number_unsigned());
  EXPECT_EQ(json["audit_entries_count"], 1);  // the boot record

  // Built afresh each time: a change shows in the next snapshot.
  core->awake()->replace(true);
  // This goes straight to the voice component and not through update_voice_config, so the next
  // snapshot has to read the live configuration.
  core->voice()->set_config({.enabled = false, .selected_voice = "Daniel", .rate_wpm = 120});
  const CoreSnapshot next = core->build_snapshot().value();
  EXPECT_TRUE(next.active_awake);
  EXPECT_EQ(next.voice.selected_voice, "Daniel");
}

TEST_F(SnapshotTest, CountsTheEntriesBeforeTheFirstBrokenLink) {
  auto core = build();
  ASSERT_TRUE(core);
  // Removes the boot record, so the counts below start from zero; a chain without entries counts
  // as valid.
  ASSERT_TRUE(guard_db().exec("DELETE FROM audit_logs"));
  CoreSnapshot empty = core->build_snapshot().value();
  EXPECT_TRUE(empty.audit_chain_valid);
  EXPECT_EQ(empty.audit_entries_count, 0U);

  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(core->guard()->record_audit("tavrix-core", "test", guard::PermissionScope::FileRead,
                                            guard::RiskLevel::ReadOnly, "ok",
                                            base::Json{{"n", i}}));
  }
  EXPECT_EQ(core->build_snapshot().value().audit_entries_count, 5U);
  // OFFSET 2 picks the third of the five rows. The change is made in SQL, past record_audit, so
  // the links are not recomputed: entries one and two still hold, the third does not, and the
  // count is 2.
  ASSERT_TRUE(guard_db().exec(
      "UPDATE audit_logs SET outcome = 'tampered' WHERE id = (SELECT id FROM audit_logs "
      "ORDER BY id LIMIT 1 OFFSET 2)"));
  // A broken chain is a finding within the snapshot, not an error: the build still succeeds.
  const CoreSnapshot tampered = core->build_snapshot().value();
  EXPECT_FALSE(tampered.audit_chain_valid);
  EXPECT_EQ(tampered.audit_entries_count, 2U);
}

TEST_F(SnapshotTest, AnUnreadableStoreEndsTheBuildWithItsComponentsText) {
  auto core = build();
  ASSERT_TRUE(core);
  ASSERT_TRUE(memory_db().exec("DROP TABLE memories_fts; DROP TABLE memories"));
  auto memory_failure = core->build_snapshot();
  ASSERT_FALSE(memory_failure);
  EXPECT_TRUE(memory_failure.error().message().starts_with("Memory error: SQLite error: "))
      << memory_failure.error().message();
  // The recogniser is free again after the failure.
  EXPECT_FALSE(core->ears()->lock()->wake_phrase().empty());

  // The memory tables are still gone at this point, yet the error expected next is the guard's.
  // The build therefore has to reach the audit log before the memory store.
  ASSERT_TRUE(guard_db().exec("DROP TABLE audit_logs"));
  auto guard_failure = core->build_snapshot();
  ASSERT_FALSE(guard_failure);
  EXPECT_TRUE(guard_failure.error().message().starts_with("Guard error: Database error: "))
      << guard_failure.error().message();
}

// A build that did not wait would finish during the sleep, while `released` is still false, and
// fail the last check. A thread that starts late cannot cause a failure, because it then finds the
// flag set.
TEST_F(SnapshotTest, WaitsForTheRecogniserHeldByATranscription) {
  auto core = build();
  ASSERT_TRUE(core);
  std::atomic<bool> released{false};
  std::atomic<bool> built_after_release{false};
  // Declared outside the block so that it can be joined after the lock is gone; joining while the
  // lock is held would wait for ever.
  std::thread snapshot;
  {
    auto recogniser = core->ears()->lock();  // as a transcription holds it
    snapshot = std::thread([&] {
      auto built = core->build_snapshot();
      // True only when the build succeeded and ended after the release, so a failed build does not
      // pass as a wait.
      built_after_release = built.has_value() && released.load();
    });
    std::this_thread::sleep_for(200ms);  // let the snapshot reach the recogniser's lock
    // Set while the lock is still held. In the other order the snapshot could take the lock and
    // finish before the flag turned true.
    released = true;
  }
  snapshot.join();
  EXPECT_TRUE(built_after_release);
}

}  // namespace
}  // namespace tavrix::core::testing
