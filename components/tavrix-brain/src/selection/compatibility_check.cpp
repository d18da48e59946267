/*
 * Judges how well this device can run the local models, from its diagnostics and, on request, one
 * real chat with the server. The live test comes first and yields an optional sample; the
 * benchmark takes that sample with the core count, and the evaluation takes the diagnostics and
 * the benchmark. If the server is not healthy the live test boots it and stops it again
 * afterwards, while a healthy one is left running. A failed live test is no error: it only leaves
 * the sample empty.
 */
#include "tavrix/brain/compatibility_check.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <utility>

#include "tavrix/base/process_memory.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/brain/device_diagnostics.hpp"
#include "tavrix/brain/model_boot.hpp"

namespace tavrix::brain {
namespace {

// The server's resident memory, when it has a process to sample.
std::optional<std::uint64_t> sample_server(const std::optional<pid_t>& pid,
                                           const RssSampler& sample_rss) {
  // The sign is checked before the cast, which would turn -1 into 4294967295.
  if (!pid || *pid <= 0) return std::nullopt;
  return sample_rss(static_cast<std::uint32_t>(*pid));
}

// The live request to the running server and the memory samples around it.
std::optional<LiveInferenceSample> measure_live_inference(LlamaCppEngine& engine,
                                                          const RuntimeStatus& status,
                                                          const RssSampler& sample_rss) {
  const std::string model_id = status.active_model_id.value_or(std::string(kDefaultReplyModelId));
  const std::optional<pid_t> pid = engine.server_pid();
  // A missing first sample counts as 0, so the maximum taken below falls back to the second one.
  const std::uint64_t rss_before = sample_server(pid, sample_rss).value_or(0);

  const std::array<ChatMessage, 1> messages = {
      ChatMessage{.role = "user", .content = std::string(kLiveTestUserPrompt)}};
  const auto reply =
      engine.chat(kLiveTestSystemPrompt, messages, kLiveTestMaxTokens, kLiveTestTemperature);
  if (!reply) return std::nullopt;

  const double tokens_per_second = live_tokens_per_second(*reply);
  std::uint64_t peak_rss_mb = rss_before;
  if (auto after = sample_server(pid, sample_rss)) peak_rss_mb = std::max(rss_before, *after);
  // Written as a negated comparison so that NaN is refused too. A reply of white space alone is no
  // proof of a working model either.
  if (!(tokens_per_second > 0) || base::trim(reply->text).empty()) return std::nullopt;
  return LiveInferenceSample{.model_id = model_id,
                             .tokens_per_second = tokens_per_second,
                             .peak_rss_mb = peak_rss_mb,
                             .passed = true};
}

}  // namespace

// The server's own figure wins; otherwise the speed is worked out from the whole latency. 48
// tokens in 2400 ms give 20 per second. A missing count is taken as 1 and a latency of 0 as 1 ms,
// which avoids a division by zero.
double live_tokens_per_second(const ChatReply& reply) {
  if (reply.tokens_per_second) return *reply.tokens_per_second;
  const auto tokens = static_cast<double>(reply.completion_tokens.value_or(1));
  const auto latency_ms = static_cast<double>(std::max<std::uint64_t>(reply.latency_ms, 1));
  return tokens / (latency_ms / 1000.0);
}

std::optional<LiveInferenceSample> run_live_inference_test(ModelManager& models,
                                                           const HardwareProfile& hardware,
                                                           LlamaCppEngine& engine,
                                                           const RssSampler& sample_rss) {
  RssSampler sampler = sample_rss;
  // An empty sampler stands for the real one; tests can pass their own.
  if (!sampler) sampler = [](std::uint32_t pid) { return base::sample_pid_rss_mb(pid); };

  const bool was_healthy = engine.health();
  // The boot result is dropped because the runtime status asked for next decides whether there is
  // a server to measure.
  if (!was_healthy) std::ignore = boot_local_brain(models, hardware, engine);
  const RuntimeStatus status = engine.runtime_status();
  if (!status.running) return std::nullopt;
  auto sample = measure_live_inference(engine, status, sampler);
  // Only a server this test started goes again.
  if (!was_healthy) engine.stop_runtime_server();
  return sample;
}

CompatibilityReport check_device_compatibility(ModelManager& models,
                                               const HardwareProfile& hardware,
                                               LlamaCppEngine& engine, LiveInference live) {
  std::optional<LiveInferenceSample> sample;
  if (live == LiveInference::Run) sample = run_live_inference_test(models, hardware, engine);
  DeviceDiagnostics diagnostics = collect_device_diagnostics(models.models_dir());
  // Reads physical_cores from the diagnostics, so it has to come before they are moved into the
  // evaluation.
  BenchmarkResult benchmark = compat::run_safe_micro_benchmark(diagnostics.physical_cores, sample);
  return compat::evaluate_compatibility(std::move(diagnostics), std::move(benchmark));
}

}  // namespace tavrix::brain
