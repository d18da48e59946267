// Time to the first streamed piece of an answer, in one run against one stand-in inference
// server streaming a scripted answer: the stand-in's own (a direct streamed POST read up to its
// first piece) and a whole chat turn's up to its first token-sink call (a conversational
// request on a session with history, so the cache is not consulted; the routed model already
// runs), with two parts of the turn's own time beside them. bench/agent_chat_turn.sh prints the
// medians, their difference (our own time) and ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrix/agent/tavrix_agent.hpp"
#include "tavrix/base/http.hpp"
#include "tavrix/brain/chat.hpp"
#include "tavrix/brain/device_diagnostics.hpp"
#include "tavrix/standins/llama_server.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kModel = "dovra-tavrix-core";

// The scripted answer: sixty words, one piece each.
std::string scripted_answer() {
  std::string text = "A haiku is";
  for (int i = 0; i < 57; ++i) text += " word";
  return text;
}

// An agent on fresh stores whose engine runs the stand-in on the core model, as a running
// application would after its boot.
struct Bench {
  tavrix::testing::TempDir dir;
  tavrix::standins::ScopedEnv env;
  std::shared_ptr<tavrix::brain::LlamaCppEngine> engine;
  std::unique_ptr<tavrix::agent::TavrixAgent> agent;
  std::optional<std::string> error;

  Bench() {
    namespace brain = tavrix::brain;
    env.set("TAVRIX_STANDIN_REPLY", scripted_answer());
    env.set("TAVRIX_STANDIN_PIECE_GAP_MS", "0");
    auto memory =
        tavrix::memory::TavrixMemory::open(dir / "tavrix_memory.sqlite", dir / "memory.key");
    auto guard = tavrix::guard::TavrixGuard::open(dir.path());
    auto pair = tavrix::connect::Ed25519Keypair::generate();
    if (!memory || !guard || !pair) {
      error = "cannot open the stores";
      return;
    }
    const brain::HardwareProfile hardware = brain::HardwareProfile::detect();
    auto models = std::make_shared<brain::ModelManager>(dir / "models");
    const fs::path weights = models->plaintext_path(*models->find_entry(kModel));
    fs::create_directories(weights.parent_path());
    std::ofstream(weights, std::ios::binary) << std::string(4096, 'w');
    tavrix::standins::install_llama_server(dir / "bin");
    engine = std::make_shared<brain::LlamaCppEngine>(
        dir / "bin", tavrix::standins::free_loopback_port(), hardware.inference_config,
        brain::LlamaCppEngineOptions{.probes = {1000, std::chrono::milliseconds(10)}});
    if (auto started = engine->start_runtime_server(kModel, weights, 2, std::nullopt); !started) {
      error = started.error().message();
      return;
    }
    agent = std::make_unique<tavrix::agent::TavrixAgent>(
        *guard, std::make_shared<tavrix::memory::TavrixMemory>(std::move(*memory)), engine, models,
        std::make_shared<tavrix::hands::DeviceHands>(dir / "output", std::nullopt),
        std::make_shared<tavrix::web::WebResearchEngine>(),
        std::make_shared<tavrix::connect::TavrixConnectNode>(std::move(*pair)), hardware);
  }
};

Bench& bench() {
  static Bench instance;
  return instance;
}

double seconds_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// The stand-in's own time: a streamed POST on a new connection, read up to its first piece.
void BM_StandinFirstPiece(benchmark::State& state) {
  Bench& b = bench();
  if (b.error) {
    state.SkipWithError(b.error->c_str());
    return;
  }
  const tavrix::base::HttpClient client;
  const std::vector<tavrix::brain::ChatMessage> messages = {{"user", "what is a haiku?"}};
  const tavrix::base::HttpRequest request{
      .method = tavrix::base::HttpMethod::Post,
      .url = b.engine->chat_completions_url(),
      .headers = {{"Content-Type", "application/json"}},
      .body = tavrix::brain::build_chat_request_body(std::string(900, 'p'), messages, 360, 0.35F,
                                                     tavrix::brain::ChatStreaming::On)};
  for (auto _ : state) {
    std::optional<Clock::time_point> first;
    const auto start = Clock::now();
    (void)client.stream(request, [&](std::string_view chunk) {
      if (chunk.find("\"content\"") == std::string_view::npos) return true;
      first = Clock::now();
      return false;
    });
    if (!first) {
      state.SkipWithError("no piece arrived");
      return;
    }
    state.SetIterationTime(seconds_since(start, *first));
  }
}
BENCHMARK(BM_StandinFirstPiece)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A whole chat turn up to its first token-sink call.
void BM_TurnFirstToken(benchmark::State& state) {
  Bench& b = bench();
  if (b.error) {
    state.SkipWithError(b.error->c_str());
    return;
  }
  tavrix::memory::ConversationTurn earlier;
  earlier.role = "user";
  earlier.content = "hello";
  const std::vector<tavrix::memory::ConversationTurn> recent = {earlier};
  const tavrix::agent::BrainTurnInput input{.request = "what is a haiku?",
                                            .memory_context = "No prior stored memories.",
                                            .recent_turns = recent};
  for (auto _ : state) {
    std::optional<Clock::time_point> first;
    const auto start = Clock::now();
    const auto outcome = b.agent->run_brain_turn(input, [&](std::string_view) {
      if (!first) first = Clock::now();
    });
    if (!first || outcome.steps.empty() ||
        outcome.planning_source != "DOVRA TAVRIX BRAIN (dovra-tavrix-core)") {
      state.SkipWithError(("not streamed: " + outcome.planning_source).c_str());
      return;
    }
    state.SetIterationTime(seconds_since(start, *first));
  }
}
BENCHMARK(BM_TurnFirstToken)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Two parts of the turn's own time: the device diagnostics it collects for the router, and one
// of its two health probes.
void BM_PartDiagnostics(benchmark::State& state) {
  Bench& b = bench();
  if (b.error) {
    state.SkipWithError(b.error->c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tavrix::brain::collect_device_diagnostics(b.agent->models()->models_dir()));
  }
}
BENCHMARK(BM_PartDiagnostics)->Unit(benchmark::kMicrosecond);

void BM_PartHealthProbe(benchmark::State& state) {
  Bench& b = bench();
  if (b.error) {
    state.SkipWithError(b.error->c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(b.engine->health());
}
BENCHMARK(BM_PartHealthProbe)->Unit(benchmark::kMicrosecond);

}  // namespace
