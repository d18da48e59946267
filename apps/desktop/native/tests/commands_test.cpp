// The guard's, the core's and the model library's commands on a real core.
#include <httplib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core_fixture.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/brain/model_catalog.hpp"
#include "tavrix/testing/loopback_http_server.hpp"

namespace tavrix::desktop::testing {
namespace {

using CommandsTest = CoreCommandTest;

TEST_F(CommandsTest, GuardCommands) {
  const std::string listed = call("list_permissions");
  EXPECT_TRUE(listed.starts_with(R"(ok [{"scope":")")) << listed;
  // substr(3) drops the leading "ok " and leaves the JSON. The size is asserted before the rows
  // are used further.
  ASSERT_EQ(base::Json::parse(listed.substr(3)).size(), 14U);
  EXPECT_EQ(call("set_permission", R"({"scope":"p2_p_sync","granted":true})"), "ok null");
  // Stays false if the scope is missing from the list, so a lost row fails the test just as an
  // unset grant does.
  bool granted = false;
  for (const auto& row : call_ok("list_permissions")) {
    if (row["scope"] == "p2_p_sync") granted = row["granted"];
  }
  EXPECT_TRUE(granted);
  EXPECT_EQ(call("list_trust_rules"), "ok []");
  // A limit of 0 gives no rows rather than all of them; the next call shows that records do exist.
  EXPECT_EQ(call("list_audit_logs", R"({"limit":0})"), "ok []");
  const base::Json audit = call_ok("list_audit_logs", R"({"limit":25})");
  // Must hold before back() is used, which needs a non-empty array.
  ASSERT_GE(audit.size(), 2U);
  EXPECT_EQ(audit.back()["action"], "boot");  // newest first: the boot record is the oldest
  EXPECT_EQ(audit.back()["module"], "tavrix-core");
}

TEST_F(CommandsTest, SnapshotModeNoticesVoiceTasksAndAccessibility) {
  const std::string snapshot = call("get_snapshot");
  // Checked on the raw text, since this also pins "brand" as the first member of the object.
  ASSERT_TRUE(snapshot.starts_with(R"(ok {"brand":)")) << snapshot;
  EXPECT_EQ(base::Json::parse(snapshot.substr(3))["operating_mode"], "offline");

  // The mode may be given as an object with one null member; the download test below passes the
  // plain string "online" to the same command.
  const base::Json online = call_ok("set_operating_mode", R"({"mode":{"online":null}})");
  EXPECT_EQ(online["operating_mode"], "online");
  EXPECT_EQ(call_ok("get_snapshot")["operating_mode"], "online");

  const std::string notices = call("get_legal_notices");
  EXPECT_TRUE(notices.starts_with(R"(ok {"models":)")) << notices.substr(0, 40);
  EXPECT_EQ(call("get_legal_notices"), notices);

  // The config is given by position: false, "Daniel" and 200 come back as enabled, selected_voice
  // and rate_wpm. The expected text lists rate_wpm before selected_voice, so the answer's order is
  // not that of the input.
  EXPECT_EQ(call("update_voice_config", R"({"config":[false,"Daniel",200]})"), "ok null");
  EXPECT_EQ(base::dump_compact(base::to_ordered(call_ok("get_snapshot")["voice"])),
            R"({"enabled":false,"rate_wpm":200,"selected_voice":"Daniel"})");

  EXPECT_EQ(call("list_tasks"), "ok []");
  // No helper: false, nothing started.
  EXPECT_EQ(call("request_macos_accessibility"), "ok false");
}

// The script exists but has no execute permission at first, so starting it fails with the system's
// error 13. Once the mode is 0755 the same request succeeds on the same fixture, so the earlier
// failure is not remembered.
TEST_F(CommandsTest, AccessibilityRequestOfAHelperThatCannotStartShowsTheSystemsText) {
  const std::filesystem::path helper = dir_ / "tavrix-mac-helper";
  std::ofstream(helper) << "#!/bin/sh\necho true\n";
  ::chmod(helper.c_str(), 0644);
  // Set before the first call of this test, so that the core is built with this path.
  config_.mac_helper_path = helper;
  const std::string answer = call("request_macos_accessibility");
  // The operating system's text, not wrapped in the core's "Hands error: ".
  EXPECT_EQ(answer, "error Permission denied (os error 13)");

  ::chmod(helper.c_str(), 0755);
  EXPECT_EQ(call("request_macos_accessibility"), "ok true");
}

TEST_F(CommandsTest, ModelLibraryAndBrainCommandsOnAnEmptyLibrary) {
  const base::Json rows = call_ok("list_models");
  ASSERT_EQ(rows.size(), 6U);
  EXPECT_EQ(rows[0]["id"], "dovra-tavrix-nano");
  EXPECT_EQ(rows[0].size(), 26U);
  EXPECT_EQ(call("list_download_statuses"), "ok []");
  // Pausing or cancelling an id that was never downloaded still answers true, and the empty list
  // that follows shows that neither call leaves a status behind.
  EXPECT_EQ(call("pause_download", R"({"modelId":"never-downloaded"})"), "ok true");
  EXPECT_EQ(call("cancel_download", R"({"modelId":"nope","wipePartial":true})"), "ok true");
  EXPECT_EQ(call("list_download_statuses"), "ok []");

  // Each row is a command, one blank and its JSON arguments, paired with the full answer. The core
  // starts offline, so the calls that need the network are refused for that reason even though
  // their model is in the catalogue.
  const std::pair<std::string, std::string> refused[] = {
      // delete_model and download_model show the brain's own text.
      {R"(delete_model {"modelId":"nope"})", "error Model not found: nope"},
      {R"(download_model {"modelId":"dovra-tavrix-nano"})",
       "error Offline mode blocks remote model download/update checks"},
      {R"(check_model_updates {"modelId":"dovra-tavrix-nano"})",
       "error Brain error: Offline mode blocks remote model download/update checks"},
      {R"(verify_model_integrity {"modelId":"nope"})", "error Brain error: Model not found: nope"},
      {R"(seal_model_encrypted {"modelId":"dovra-tavrix-nano","removePlaintext":false})",
       "error Brain error: Model not installed on disk: dovra-tavrix-nano"},
      {R"(select_model {"modelId":"nope"})", "error Brain error: Model not found: nope"},
      {"start_local_brain {}",
       "error Brain error: Model not installed on disk: No compatible DOVRA TAVRIX model found "
       "in encrypted vault or local models directory"},
  };
  for (const auto& [line, answer] : refused) {
    // find gives the first blank, so any later blank would stay inside the arguments. For
    // "start_local_brain {}" the name ends at index 17 and the arguments are "{}".
    const std::size_t blank = line.find(' ');
    EXPECT_EQ(call(line.substr(0, blank), line.substr(blank + 1)), answer);
  }
  // A catalogued model with nothing on disk answers false, unlike the unknown id above, which is
  // an error.
  EXPECT_EQ(call("delete_model", R"({"modelId":"dovra-tavrix-nano"})"), "ok false");
  // Stopping or deactivating when nothing runs is no error; both report a brain that is not
  // running.
  EXPECT_EQ(call_ok("stop_local_brain")["running"], false);
  EXPECT_EQ(call_ok("deactivate_model", R"({"modelId":"dovra-tavrix-core"})")["running"], false);

  const base::Json report = call_ok("check_device_compatibility", R"({"runLiveInference":false})");
  EXPECT_EQ(report["verification_status"], "diagnostics_only_unverified_inference");
  // Without live inference the speed is null, not zero, so that an unmeasured value cannot be read
  // as a measured one.
  EXPECT_EQ(report["benchmark"]["verified_tokens_per_second"], nullptr);
}

TEST_F(CommandsTest, PerformancePreferenceIsParsedLooselyAndStored) {
  EXPECT_EQ(call("get_performance_preference"), R"(ok "auto")");
  EXPECT_EQ(call("set_performance_preference", R"({"preference":"balanced"})"), R"(ok "balanced")");
  EXPECT_EQ(call("get_performance_preference"), R"(ok "balanced")");
  // Unknown text is not refused but stored as "auto". Because "balanced" was stored just before,
  // the last read shows that the value was replaced and not merely left alone.
  EXPECT_EQ(call("set_performance_preference", R"({"preference":"whatever"})"), R"(ok "auto")");
  EXPECT_EQ(call("get_performance_preference"), R"(ok "auto")");
}

// A model served by a loopback "hub": the download answers its package path and sends its
// progress to the listeners, in order, ending at the full size.
TEST_F(CommandsTest, DownloadSendsProgressEventsAndAnswersThePackagePath) {
  // 300 * 1024 gives 307,200 bytes. The pattern repeats every 251 bytes: index 1 holds 7, and
  // index 36 holds 252 % 251 = 1.
  std::string weights(300 * 1024, '\0');
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<char>(i * 7 % 251);
  const tavrix::testing::LoopbackHttpServer hub([&](httplib::Server& server) {
    // The handler refers to weights instead of copying it, so weights has to be declared before
    // hub and thus destroyed after it.
    server.Get("/nano.gguf", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(weights, "application/octet-stream");
    });
  });

  const std::string url = hub.url("/nano.gguf");
  const std::string sha = base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(weights.data()), weights.size()));
  const std::uint64_t size = weights.size();
  // Must be in place before the first call builds the core. The closure copies its three values,
  // and the size and digest describe exactly the bytes the hub serves, so the checks on the
  // download can pass.
  config_.test_seam->catalog = [url, sha, size] {
    auto rows = brain::builtin_model_catalog();
    rows[0].download_url = url;
    rows[0].download_bytes = size;
    rows[0].expected_sha256 = sha;
    return rows;
  };
  // The core starts in offline mode, which refuses downloads.
  call_ok("set_operating_mode", R"({"mode":"online"})");

  const base::Json path = call_ok("download_model", R"({"modelId":"dovra-tavrix-nano"})");
  ASSERT_TRUE(path.is_string());
  EXPECT_TRUE(path.get<std::string>().ends_with(".tvm")) << path;
  EXPECT_TRUE(std::filesystem::exists(path.get<std::string>()));

  const auto events = events_->events();
  ASSERT_FALSE(events.empty());
  // Starting at 0 accepts any first count. The comparison in the loop allows equal neighbours, so
  // a repeated count passes while one that goes back fails.
  std::uint64_t last = 0;
  for (const Event& event : events) {
    ASSERT_EQ(event.name, "model-download-progress");
    const base::Json payload = base::Json::parse(event.payload);
    EXPECT_TRUE(event.payload.starts_with(R"({"model_id":"dovra-tavrix-nano","downloaded_bytes":)"))
        << event.payload;
    EXPECT_GE(payload["downloaded_bytes"].get<std::uint64_t>(), last);
    last = payload["downloaded_bytes"];
  }
  EXPECT_EQ(base::Json::parse(events.back().payload)["percent"], 100.0);

  // Installed: the path at once, no request and no event.
  EXPECT_EQ(call_ok("download_model", R"({"modelId":"dovra-tavrix-nano"})"), path);
  // events is a copy taken before the second download call, so equal sizes mean that this call
  // sent nothing more.
  EXPECT_EQ(events_->events().size(), events.size());
  EXPECT_EQ(call_ok("list_download_statuses")[0]["state"], "installed");

  const base::Json integrity =
      call_ok("verify_model_integrity", R"({"modelId":"dovra-tavrix-nano"})");
  EXPECT_EQ(integrity["encrypted_vault"], true);
  EXPECT_EQ(integrity["matches"], true);
  // The digest equals that of the served bytes although the file on disk is a .tvm package in the
  // encrypted vault: it covers the model's content, not the package around it.
  EXPECT_EQ(integrity["actual_sha256"], sha);
  const base::Json update = call_ok("check_model_updates", R"({"modelId":"dovra-tavrix-nano"})");
  // The size matches the 307,200 bytes of the hub's file, so the hub has to stay alive until this
  // call is done.
  EXPECT_EQ(update["remote_size_bytes"], size);
  EXPECT_EQ(update["status"], "Up to date with official verified distribution");
  // True this time because there was an installed package to remove; on an empty library the same
  // call answers false.
  EXPECT_EQ(call("delete_model", R"({"modelId":"dovra-tavrix-nano"})"), "ok true");
}

}  // namespace
}  // namespace tavrix::desktop::testing
