// The live inference test against the inference server stand-in (serving already, started by the
// test, or not startable), its speed and memory figures, and the compatibility report built on it.

#include "tavrix/brain/compatibility_check.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "local_brain_support.hpp"
#include "tavrix/brain/model_boot.hpp"
#include "tavrix/brain/model_router.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEarsLite = "dovra-tavrix-ears-lite";
constexpr std::string_view kUnverified = "diagnostics_only_unverified_inference";

bool reaped(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(LiveSpeedTest, ReportedRateElseTokensOverLatency) {
  struct Case {
    std::optional<double> reported;
    std::optional<std::uint64_t> tokens;
    std::uint64_t latency_ms;
    double expected;
  };
  const Case cases[] = {
      {42.5, 7, 100, 42.5},
      {0.0, 30, 1500, 0.0},                     // a reported rate wins, even zero
      {std::nullopt, std::nullopt, 800, 1.25},  // no figures: one token
      {std::nullopt, 30, 1500, 20.0},
      {std::nullopt, std::nullopt, 0, 1000.0},  // the latency counts as at least 1 ms
      {std::nullopt, 0, 800, 0.0},
  };
  for (const Case& c : cases) {
    ChatReply reply;
    reply.text = "ok";
    reply.latency_ms = c.latency_ms;
    reply.completion_tokens = c.tokens;
    reply.tokens_per_second = c.reported;
    EXPECT_DOUBLE_EQ(live_tokens_per_second(reply), c.expected) << c.latency_ms;
  }
}

class LiveInferenceTest : public testing::LocalBrainTest {
 protected:
  LiveInferenceTest() { install_server(); }

  // The server started on core, as a user's start would.
  pid_t serve_core() {
    install_plain(kCoreModelId);
    EXPECT_TRUE(start_local_brain(*models_, hardware_, engine()));
    const auto pid = engine().server_pid();
    EXPECT_TRUE(pid);
    return pid.value_or(-1);
  }

  std::optional<LiveInferenceSample> live(const RssSampler& sampler = {}) {
    return run_live_inference_test(*models_, hardware_, engine(), sampler);
  }

  // A reply body with a text and no speed or token figures, answered after 800 ms.
  void slow_reply_without_figures() {
    const fs::path body = dir_ / "reply.json";
    std::ofstream(body) << R"({"choices":[{"message":{"content":"Offline inference works."}}]})";
    env_.set("TAVRIX_STANDIN_REPLY_BODY", body.string());
    env_.set("TAVRIX_STANDIN_STALL_MS", "800");
  }
};

TEST_F(LiveInferenceTest, AServingServerAnswersOneFixedRequestAndKeepsRunning) {
  const pid_t pid = serve_core();
  const auto sample = live();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->model_id, kCoreModelId);
  EXPECT_DOUBLE_EQ(sample->tokens_per_second, 42.5);  // the stand-in's reported rate
  EXPECT_GT(sample->peak_rss_mb, 0U);                 // sampled with the real ps
  EXPECT_TRUE(sample->passed);

  const std::vector<ChatMessage> messages = {{"user", std::string(kLiveTestUserPrompt)}};
  EXPECT_EQ(requests(), (std::vector<std::string>{build_chat_request_body(
                            kLiveTestSystemPrompt, messages, 40, 0.2F, ChatStreaming::Off)}));
  EXPECT_TRUE(engine().runtime_status().running);
  EXPECT_EQ(engine().server_pid(), pid);
  EXPECT_EQ(launches().size(), 1U);
}

TEST_F(LiveInferenceTest, AServerTheTestStartsIsStoppedAgain) {
  hardware_.recommended_tier = DeviceTier::Compact;
  install_sealed(kNanoModelId);
  const auto sample = live();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->model_id, kNanoModelId);
  EXPECT_TRUE(sample->passed);
  EXPECT_EQ(models_->active_llm_model(), kNanoModelId);  // the boot's selection stays

  ASSERT_EQ(launches().size(), 1U);
  EXPECT_TRUE(reaped(launches()[0]["pid"].get<pid_t>()));
  EXPECT_EQ(engine().server_pid(), std::nullopt);
  EXPECT_TRUE(runtime_files().empty());
  EXPECT_EQ(requests().size(), 1U);
}

TEST_F(LiveInferenceTest, NoStartableModelMeansNoRequest) {
  install_plain(kEarsLite);
  EXPECT_EQ(live(), std::nullopt);
  EXPECT_TRUE(launches().empty());
  EXPECT_TRUE(requests().empty());
}

TEST_F(LiveInferenceTest, FailedOrEmptyRepliesGiveNoSample) {
  const struct {
    const char* name;
    const char* knob;
    const char* value;
  } cases[] = {
      {"white space only", "TAVRIX_STANDIN_REPLY", " \n\t\xC2\xA0 "},
      {"server error", "TAVRIX_STANDIN_STATUS", "500"},
  };
  install_plain(kCoreModelId);
  for (const auto& c : cases) {
    standins::ScopedEnv knob;
    knob.set(c.knob, c.value);
    EXPECT_EQ(live(), std::nullopt) << c.name;
    EXPECT_EQ(engine().server_pid(), std::nullopt) << c.name;  // started here, stopped again
  }
  EXPECT_EQ(requests().size(), 2U);
}

TEST_F(LiveInferenceTest, AReplyWithoutFiguresCountsOneTokenOverItsLatency) {
  slow_reply_without_figures();
  serve_core();
  const auto sample = live();
  ASSERT_TRUE(sample);
  EXPECT_GT(sample->tokens_per_second, 0.0);
  EXPECT_LE(sample->tokens_per_second, 1.25);  // at least 800 ms for one token
}

TEST_F(LiveInferenceTest, PeakMemoryIsTheLargerSampleAndAFailedFirstSampleCountsZero) {
  const pid_t pid = serve_core();
  using Samples = std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>;
  const std::pair<Samples, std::uint64_t> cases[] = {
      {{std::nullopt, 50}, 50}, {{30, std::nullopt}, 30},          {{70, 50}, 70},
      {{20, 90}, 90},           {{std::nullopt, std::nullopt}, 0},
  };
  for (const auto& [samples, peak] : cases) {
    std::deque<std::optional<std::uint64_t>> queue = {samples.first, samples.second};
    std::vector<std::uint32_t> asked;
    const auto sample = live([&](std::uint32_t sampled) {
      asked.push_back(sampled);
      auto next = queue.front();
      queue.pop_front();
      return next;
    });
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->peak_rss_mb, peak);
    EXPECT_EQ(asked, (std::vector<std::uint32_t>(2, static_cast<std::uint32_t>(pid))));
  }
}

TEST_F(LiveInferenceTest, QuickCheckSendsNothingAndIsUnverified) {
  install_plain(kCoreModelId);
  const CompatibilityReport report =
      check_device_compatibility(*models_, hardware_, engine(), LiveInference::Skip);
  EXPECT_FALSE(report.benchmark.inference_verified);
  EXPECT_EQ(report.benchmark.verified_model_id, std::nullopt);
  EXPECT_EQ(report.benchmark.verified_tokens_per_second, std::nullopt);
  EXPECT_EQ(report.benchmark.verified_peak_rss_mb, std::nullopt);
  EXPECT_EQ(report.verification_status, kUnverified);
  EXPECT_EQ(report.diagnostics.storage_path, models_->models_dir().string());
  EXPECT_TRUE(launches().empty());
  EXPECT_TRUE(requests().empty());
}

TEST_F(LiveInferenceTest, LiveCheckCarriesAVerifiedSampleAndLeavesNoServer) {
  slow_reply_without_figures();
  install_sealed(kCoreModelId);
  const CompatibilityReport report =
      check_device_compatibility(*models_, hardware_, engine(), LiveInference::Run);
  EXPECT_TRUE(report.benchmark.inference_verified);
  EXPECT_TRUE(report.benchmark.stability_passed);
  EXPECT_EQ(report.benchmark.verified_model_id, kCoreModelId);
  ASSERT_TRUE(report.benchmark.verified_tokens_per_second);
  EXPECT_GT(*report.benchmark.verified_tokens_per_second, 0.0);
  EXPECT_LE(*report.benchmark.verified_tokens_per_second, 1.25);
  ASSERT_TRUE(report.benchmark.verified_peak_rss_mb);
  EXPECT_GT(*report.benchmark.verified_peak_rss_mb, 0U);
  EXPECT_EQ(report.verification_status, "benchmark_tested");

  ASSERT_EQ(launches().size(), 1U);
  EXPECT_TRUE(reaped(launches()[0]["pid"].get<pid_t>()));
  EXPECT_FALSE(engine().runtime_status().running);
  EXPECT_TRUE(runtime_files().empty());
}

TEST_F(LiveInferenceTest, LiveCheckWithoutAModelIsUnverified) {
  const CompatibilityReport report =
      check_device_compatibility(*models_, hardware_, engine(), LiveInference::Run);
  EXPECT_FALSE(report.benchmark.inference_verified);
  EXPECT_EQ(report.verification_status, kUnverified);
  EXPECT_TRUE(launches().empty());
}

}  // namespace
}  // namespace tavrix::brain
