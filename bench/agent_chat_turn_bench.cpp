// Time to the first streamed piece of an answer, in one run against one stand-in inference
// server streaming a scripted answer: the stand-in's own (a direct streamed POST read up to its
// first piece) and a whole chat turn's up to its first token-sink call (a conversational
// request on a session with history, so the cache is not consulted; the routed model already
// runs), with two parts of the turn's own time beside them; and the whole road of a send_command
// call, from the dispatcher to the first "chat-token" event at the sink, on a built core whose
// engine runs its own stand-in with the same answer, beside a direct POST to that core's server.
// bench/agent_chat_turn.sh prints the medians, their differences (our own time) and ratios.
// With TAVRIX_BENCH_PROGRAMS (a binaries folder holding llama.cpp/llama-server) and
// TAVRIX_BENCH_MODEL (a GGUF file) set, the same is measured against the real server on that
// model in place of the stand-in.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core_runner.hpp"
#include "dispatcher.hpp"
#include "events.hpp"
#include "tavrix/agent/tavrix_agent.hpp"
#include "tavrix/base/http.hpp"
#include "tavrix/brain/chat.hpp"
#include "tavrix/brain/device_diagnostics.hpp"
#include "tavrix/core/app_state.hpp"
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

// The real server's binaries folder and model when the environment names them.
struct RealServer {
  fs::path programs;
  fs::path model;
};
std::optional<RealServer> real_server() {
  const char* programs = std::getenv("TAVRIX_BENCH_PROGRAMS");
  const char* model = std::getenv("TAVRIX_BENCH_MODEL");
  if (programs == nullptr || model == nullptr || *programs == '\0' || *model == '\0') {
    return std::nullopt;
  }
  return RealServer{programs, model};
}

// The core model's weights under `models`, and the binaries folder whose server runs them: the
// real server's with its model, else the stand-in installed under `standin_dir`.
fs::path install_server(const tavrix::brain::ModelManager& models, const fs::path& standin_dir) {
  const fs::path weights = models.plaintext_path(*models.find_entry(kModel));
  fs::create_directories(weights.parent_path());
  if (const auto real = real_server()) {
    fs::copy_file(real->model, weights, fs::copy_options::overwrite_existing);
    return real->programs;
  }
  std::ofstream(weights, std::ios::binary) << std::string(4096, 'w');
  tavrix::standins::install_llama_server(standin_dir);
  return standin_dir;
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
    const fs::path programs = install_server(*models, dir / "bin");
    const fs::path weights = models->plaintext_path(*models->find_entry(kModel));
    engine = std::make_shared<brain::LlamaCppEngine>(
        programs, tavrix::standins::free_loopback_port(), hardware.inference_config,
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

// A built core behind the dispatcher, as the window and the bridge have it: its folders in a
// temporary folder, the stand-in under its binaries with the core model installed, no boot task.
// One request has run already, so the engine's server is up. Each request goes to a fresh
// session and names "today", which the reply cache never keeps: every one is streamed by the
// server from the same prompt, as the direct POST's is (a session's growing history would make
// the real server read a new prompt each time, at one token per character of the test model).
struct Road {
  tavrix::testing::TempDir dir;
  std::shared_ptr<tavrix::core::AppState> state;
  std::unique_ptr<tavrix::desktop::CommandDispatcher> dispatcher;
  std::optional<std::string> error;
  std::uint16_t port = 0;  // of the core's server

  Road() {
    tavrix::core::CoreConfig config;
    config.data_dir = dir / "data";
    config.binaries_dir = dir / "binaries";
    config.models_dir = dir / "models";
    config.output_dir = dir / "output";
    config.runtime_port = tavrix::standins::free_loopback_port();
    port = config.runtime_port;
    config.binaries_dir =
        install_server(tavrix::brain::ModelManager(config.models_dir), config.binaries_dir);
    state = std::make_shared<tavrix::core::AppState>(
        tavrix::core::AppStateOptions{.discover = [config] { return config; },
                                      .spawn = [](const std::function<void()>& /*boot*/) {}});
    dispatcher = std::make_unique<tavrix::desktop::CommandDispatcher>(
        std::make_shared<tavrix::desktop::CoreCommandRunner>(state));
  }
};

// Notes when the first chat-token arrives.
class FirstTokenSink final : public tavrix::desktop::EventSink {
 public:
  void deliver(const tavrix::desktop::Event& event) override {
    const std::lock_guard lock(mutex_);
    if (!first_ && event.name == tavrix::desktop::kChatTokenEvent) first_ = Clock::now();
  }
  std::optional<Clock::time_point> first() const {
    const std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  mutable std::mutex mutex_;  // guards first_
  std::optional<Clock::time_point> first_;
};

class WaitingResponder final : public tavrix::desktop::Responder {
 public:
  void resolve(std::string json) override { answer_.set_value(std::move(json)); }
  void reject(std::string text) override { answer_.set_value("error: " + text); }
  std::string wait() { return answered_.get(); }

 private:
  std::promise<std::string> answer_;
  std::future<std::string> answered_ = answer_.get_future();
};

// One send_command through the dispatcher; the first chat-token's time, none when it never came.
std::optional<Clock::time_point> send_once(Road& road, Clock::time_point& start,
                                           std::string& answer) {
  static int sessions = 0;
  const std::string session = "bench-" + std::to_string(++sessions);
  auto sink = std::make_shared<FirstTokenSink>();
  auto responder = std::make_shared<WaitingResponder>();
  tavrix::base::Json args = {
      {"sessionId", session}, {"input", "what is on today?"}, {"speakReply", false}};
  start = Clock::now();
  if (!road.dispatcher->dispatch("send_command", std::move(args), responder, sink)) {
    answer = "not dispatched";
    return std::nullopt;
  }
  answer = responder->wait();
  return sink->first();
}

Road& road() {
  static Road instance;
  static const bool warmed = [] {
    Clock::time_point start;
    std::string answer;
    if (!send_once(instance, start, answer)) instance.error = "warm-up: " + answer;
    return true;
  }();
  (void)warmed;
  return instance;
}

// The road once the bench and the road are both set up; null after marking the benchmark
// skipped with the reason.
Road* ready_road(benchmark::State& state) {
  if (Bench& b = bench(); b.error) {
    state.SkipWithError(b.error->c_str());
    return nullptr;
  }
  Road& r = road();
  if (r.error) {
    state.SkipWithError(r.error->c_str());
    return nullptr;
  }
  return &r;
}

double seconds_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// The server's own time: a streamed POST to `url` on a new connection, read up to its first piece
// of text (the real server's first chunk, a role with "content": null, does not count).
void first_piece(benchmark::State& state, const std::string& url) {
  const tavrix::base::HttpClient client;
  const std::vector<tavrix::brain::ChatMessage> messages = {{"user", "what is a haiku?"}};
  const tavrix::base::HttpRequest request{
      .method = tavrix::base::HttpMethod::Post,
      .url = url,
      .headers = {{"Content-Type", "application/json"}},
      .body = tavrix::brain::build_chat_request_body(std::string(900, 'p'), messages, 360, 0.35F,
                                                     tavrix::brain::ChatStreaming::On)};
  for (auto _ : state) {
    std::optional<Clock::time_point> first;
    const auto start = Clock::now();
    (void)client.stream(request, [&](std::string_view chunk) {
      if (chunk.find("\"content\":\"") == std::string_view::npos) return true;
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

// The turn's server (two threads).
void BM_ServerFirstPiece(benchmark::State& state) {
  Bench& b = bench();
  if (b.error) {
    state.SkipWithError(b.error->c_str());
    return;
  }
  first_piece(state, b.engine->chat_completions_url());
}
BENCHMARK(BM_ServerFirstPiece)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The road's server, which the core started with its own thread count.
void BM_RoadServerFirstPiece(benchmark::State& state) {
  Road* r = ready_road(state);
  if (r == nullptr) return;
  first_piece(state, "http://127.0.0.1:" + std::to_string(r->port) + "/v1/chat/completions");
}
BENCHMARK(BM_RoadServerFirstPiece)->UseManualTime()->Unit(benchmark::kMicrosecond);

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

// The whole road: dispatch of send_command to the first chat-token at the event sink.
void BM_RoadFirstToken(benchmark::State& state) {
  Road* road_ptr = ready_road(state);
  if (road_ptr == nullptr) return;
  Road& r = *road_ptr;
  for (auto _ : state) {
    Clock::time_point start;
    std::string answer;
    const std::optional<Clock::time_point> first = send_once(r, start, answer);
    if (!first || !answer.contains("DOVRA TAVRIX BRAIN (dovra-tavrix-core)")) {
      state.SkipWithError(("not streamed: " + answer.substr(0, 300)).c_str());
      return;
    }
    state.SetIterationTime(seconds_since(start, *first));
  }
}
BENCHMARK(BM_RoadFirstToken)->UseManualTime()->Unit(benchmark::kMicrosecond);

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
