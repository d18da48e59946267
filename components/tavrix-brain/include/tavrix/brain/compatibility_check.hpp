#pragma once

// The device compatibility check behind the interface's compatibility view: optionally a live
// request to the local inference server, then the diagnostics, the micro-benchmark and the
// evaluation. The application core wraps it (awaiting its state, writing the report as JSON).

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "tavrix/brain/chat.hpp"
#include "tavrix/brain/compatibility.hpp"
#include "tavrix/brain/hardware_profile.hpp"
#include "tavrix/brain/llama_cpp_engine.hpp"
#include "tavrix/brain/micro_benchmark.hpp"
#include "tavrix/brain/model_manager.hpp"

namespace tavrix::brain {

// The one request of the live test.
inline constexpr std::string_view kLiveTestSystemPrompt = "You are DOVRA TAVRIX. Be concise.";
inline constexpr std::string_view kLiveTestUserPrompt =
    "Reply in 8 words confirming offline inference works.";
inline constexpr float kLiveTestTemperature = 0.2F;
inline constexpr std::uint32_t kLiveTestMaxTokens = 40;

// The live test's generation speed: the server's reported rate when the reply carries one, else
// (completion tokens, or 1 when absent) / (latency in ms, at least 1, / 1000). So a reply with no
// figures after 800 ms gives 1.25.
double live_tokens_per_second(const ChatReply& reply);

// Resident memory of a process in MiB, or nothing when it cannot be sampled.
using RssSampler = std::function<std::optional<std::uint64_t>(std::uint32_t pid)>;

// Proves local inference: when the server does not answer its health probe, boots the local
// brain (its failure ignored); when the status then shows it running, sends the one live request
// and samples the server's resident memory (`sample_rss`, /bin/ps by default) before and after
// it. A sample (the running model, or "dovra-tavrix-core" when none is named; the unrounded
// speed; the larger memory sample, 0 when the first fails; passed) only for a positive speed
// and a reply that is not white space alone. A server this test started is stopped before it
// returns; one that was serving already keeps running. Never fails; blocks on the network, the
// server's start and ps.
std::optional<LiveInferenceSample> run_live_inference_test(ModelManager& models,
                                                           const HardwareProfile& hardware,
                                                           LlamaCppEngine& engine,
                                                           const RssSampler& sample_rss = {});

enum class LiveInference { Skip, Run };

// The compatibility report: the live test first when asked for, then the diagnostics of the
// models folder, the micro-benchmark (the physical core count as thread hint, the live sample
// folded in) and the evaluation. Never fails; blocking, on a worker thread.
CompatibilityReport check_device_compatibility(ModelManager& models,
                                               const HardwareProfile& hardware,
                                               LlamaCppEngine& engine, LiveInference live);

}  // namespace tavrix::brain
