// The engine's chat completion and health probe against the stand-in inference server it started:
// the request bytes, the reading of replies, failures, and the probe's time-out.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brain_test_support.hpp"
#include "engine_standin.hpp"
#include "tavrix/brain/llama_cpp_engine.hpp"
#include "tavrix/standins/llama_server.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;
using testing::EngineStandin;

class InferenceChatTest : public ::testing::Test {
 protected:
  InferenceChatTest() { testing::write_bytes(model_, {'g', 'g', 'u', 'f'}); }

  // An engine that talks to `port`; it starts nothing.
  static LlamaCppEngine engine_on(std::uint16_t port) {
    return {fs::path("/nonexistent"), port,
            RuntimeInferenceConfig::calibrate(8192, 4, "linux", "x86_64")};
  }

  tavrix::testing::TempDir dir_;
  fs::path model_ = dir_ / "model.gguf";
  fs::path record_ = dir_ / "bodies.txt";
  fs::path reply_body_ = dir_ / "reply.json";
};

TEST_F(InferenceChatTest, RequestBodiesAreExactAndTheDefaultReplyIsRead) {
  EngineStandin server(model_, {"--standin-record", record_.string()});
  LlamaCppEngine& engine = server.engine();

  struct Case {
    std::string system;
    std::vector<ChatMessage> messages;
    std::uint32_t max_tokens;
    float temperature;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"You are terse.",
       {{"user", "Hi"}, {"assistant", "Hello \"there\""}, {"user", "é\n"}},
       420,
       0.35F,
       R"({"max_tokens":420,"messages":[{"content":"You are terse.","role":"system"},)"
       R"({"content":"Hi","role":"user"},{"content":"Hello \"there\"","role":"assistant"},)"
       R"({"content":"é\n","role":"user"}],"stream":false,"temperature":0.3499999940395355})"},
      // No messages: the system message alone.
      {"",
       {},
       1,
       0.2F,
       R"({"max_tokens":1,"messages":[{"content":"","role":"system"}],"stream":false,)"
       R"("temperature":0.20000000298023224})"},
      {"s",
       {},
       360,
       std::numeric_limits<float>::quiet_NaN(),
       R"({"max_tokens":360,"messages":[{"content":"s","role":"system"}],"stream":false,)"
       R"("temperature":null})"},
  };
  for (const Case& c : cases) {
    const auto reply = engine.chat(c.system, c.messages, c.max_tokens, c.temperature);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->text, "Hello from the stand-in server.");
    EXPECT_EQ(reply->model_id, EngineStandin::kModelId);  // the model the server runs
    EXPECT_EQ(reply->backend, "DOVRA TAVRIX Proprietary Runtime");
    EXPECT_EQ(reply->completion_tokens, 5U);
    EXPECT_EQ(reply->tokens_per_second, 42.5);
    EXPECT_EQ(reply->prompt_tokens_per_second, 256.0);
    EXPECT_EQ(reply->first_token_ms, std::nullopt);
    EXPECT_FALSE(reply->interrupted);
  }
  const std::vector<std::string> bodies = standins::read_lines(record_);
  ASSERT_EQ(bodies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(bodies[i], cases[i].body) << i;

  // The streamed form differs in `stream` only.
  const std::vector<ChatMessage> one = {{"user", "Hi"}};
  EXPECT_EQ(build_chat_request_body("p", one, 360, 0.35F, ChatStreaming::On),
            R"({"max_tokens":360,"messages":[{"content":"p","role":"system"},)"
            R"({"content":"Hi","role":"user"}],"stream":true,"temperature":0.3499999940395355})");
}

TEST_F(InferenceChatTest, RepliesAreReadMemberByMember) {
  EngineStandin server(model_, {"--standin-reply-body", reply_body_.string()});
  LlamaCppEngine& engine = server.engine();

  struct Case {
    std::string body;
    std::string text;
    std::optional<std::uint64_t> tokens;
    std::optional<double> speed;
    std::optional<double> prompt_speed;
  };
  const std::vector<Case> cases = {
      {R"({"choices":[{"message":{"content":"  Hi there \n"}}],"usage":{"completion_tokens":12},)"
       R"("timings":{"predicted_per_second":33.5,"prompt_per_second":100}})",
       "Hi there", 12, 33.5, 100.0},
      {"{}", "", {}, {}, {}},
      {R"({"choices":[]})", "", {}, {}, {}},
      {R"({"choices":[{"message":{"content":7}}]})", "", {}, {}, {}},
      {R"({"choices":[{"delta":{"content":"x"}}]})", "", {}, {}, {}},
      {R"({"choices":{"message":{"content":"x"}}})", "", {}, {}, {}},
      // Only later choices are ignored; Unicode blanks are trimmed.
      {R"({"choices":[{"message":{"content":"\u3000Hi\u00a0"}},{"message":{"content":"b"}}]})",
       "Hi",
       {},
       {},
       {}},
      // A float or negative count is no count; no count means no computed speed.
      {R"({"usage":{"completion_tokens":12.0}})", "", {}, {}, {}},
      {R"({"usage":{"completion_tokens":-4}})", "", {}, {}, {}},
      {R"({"usage":{"completion_tokens":18446744073709551615},"timings":{"predicted_per_second":1}})",
       "",
       18446744073709551615U,
       1.0,
       {}},
      // Zero tokens give no computed speed.
      {R"({"usage":{"completion_tokens":0}})", "", 0, {}, {}},
      {R"({"timings":{"predicted_per_second":"fast","prompt_per_second":null}})", "", {}, {}, {}},
      {R"({"timings":{"predicted_per_second":20,"prompt_per_second":0}})", "", {}, 20.0, 0.0},
      {"[1,2]", "", {}, {}, {}},
  };
  for (const Case& c : cases) {
    testing::write_bytes(reply_body_, base::Bytes(c.body.begin(), c.body.end()));
    const auto reply = engine.chat("s", {}, 8, 0.2F);
    ASSERT_TRUE(reply) << c.body << ": " << reply.error().message();
    EXPECT_EQ(reply->text, c.text) << c.body;
    EXPECT_EQ(reply->completion_tokens, c.tokens) << c.body;
    EXPECT_EQ(reply->tokens_per_second, c.speed) << c.body;
    EXPECT_EQ(reply->prompt_tokens_per_second, c.prompt_speed) << c.body;
  }

  const std::string not_json = "<html>busy</html>";
  testing::write_bytes(reply_body_, base::Bytes(not_json.begin(), not_json.end()));
  const auto failed = engine.chat("s", {}, 8, 0.2F);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("HTTP/Download error: error decoding response"))
      << failed.error().message();
}

TEST_F(InferenceChatTest, SpeedIsComputedFromTokensAndLatencyWhenNotReported) {
  // The stall makes the latency non-zero.
  EngineStandin server(model_,
                       {"--standin-reply-body", reply_body_.string(), "--standin-stall-ms", "60"});
  LlamaCppEngine& engine = server.engine();
  const std::string body =
      R"({"choices":[{"message":{"content":"ok"}}],"usage":{"completion_tokens":30}})";
  testing::write_bytes(reply_body_, base::Bytes(body.begin(), body.end()));

  const auto reply = engine.chat("s", {}, 8, 0.2F);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_GE(reply->latency_ms, 60U);
  ASSERT_TRUE(reply->tokens_per_second);
  EXPECT_DOUBLE_EQ(*reply->tokens_per_second,
                   30.0 / (static_cast<double>(reply->latency_ms) / 1000.0));

  struct Case {
    std::optional<double> reported;
    std::optional<std::uint64_t> tokens;
    std::uint64_t latency_ms;
    std::optional<double> speed;
  };
  for (const Case& c : std::vector<Case>{{{}, 30, 1500, 20.0},
                                         {{}, 0, 1500, {}},
                                         {{}, 30, 0, {}},
                                         {{}, {}, 1500, {}},
                                         {7.5, 30, 1500, 7.5},
                                         {0.0, 30, 1500, 0.0}}) {
    EXPECT_EQ(generation_speed(c.reported, c.tokens, c.latency_ms), c.speed);
  }
}

TEST_F(InferenceChatTest, FailuresCarryTheClientsDescription) {
  EngineStandin failing(model_, {"--standin-status", "500"});
  LlamaCppEngine& engine = failing.engine();
  const auto status = engine.chat("s", {}, 8, 0.2F);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "HTTP/Download error: HTTP status server error (500 Internal Server Error) for url "
            "(http://127.0.0.1:" +
                std::to_string(failing.port()) + "/v1/chat/completions)");
  EXPECT_TRUE(engine.health());  // the server itself is up

  LlamaCppEngine nobody = engine_on(standins::free_loopback_port());
  const auto refused = nobody.chat("s", {}, 8, 0.2F);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), BrainErrorKind::Http);
  EXPECT_GT(refused.error().message().size(), std::string("HTTP/Download error: ").size());
  EXPECT_FALSE(nobody.health());
}

// Healthy means a success status within the probe's time limit from the engine's own server: one
// still loading (503) or answering too slowly is not.
TEST_F(InferenceChatTest, HealthNeedsASuccessStatusWithinItsTimeLimit) {
  EngineStandin ready(model_);
  EXPECT_TRUE(ready.engine().health());
  EXPECT_EQ(engine_on(ready.port()).reply_model_id(), "dovra-tavrix-core");  // none started

  for (const std::vector<std::string>& knobs :
       {std::vector<std::string>{"--standin-healthy-after-ms", "600000"},
        std::vector<std::string>{"--standin-health-stall-ms", "30000"}}) {
    // The application's probe schedule: the start goes on waiting while the test probes.
    EngineStandin server(model_, knobs, EngineStandin::Start::Later, ServerProbeSchedule{});
    auto starting = std::async(std::launch::async, [&server] { return server.start(); });
    while (!server.engine().server_pid()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(standins::wait_until_listening(server.port())) << knobs[0];

    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(server.engine().health()) << knobs[0];
    // The probe gives up on its own time limit, long before the server would answer.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(15)) << knobs[0];
    server.engine().shutdown();
    EXPECT_FALSE(starting.get()) << knobs[0];
  }
}

}  // namespace
}  // namespace tavrix::brain
