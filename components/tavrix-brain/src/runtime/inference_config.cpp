/*
 * Derives the inference settings from the machine's memory, cores and platform, and writes such
 * settings out as a JSON document.
 */
#include "tavrix/brain/inference_config.hpp"

#include <algorithm>

namespace tavrix::brain {

RuntimeInferenceConfig RuntimeInferenceConfig::calibrate(std::uint64_t ram_mb, std::uint64_t cores,
                                                         std::string_view platform,
                                                         std::string_view arch) {
  RuntimeInferenceConfig config;
  // Each bound belongs to the upper step: 4095 MB gives 2048, 4096 MB and 6000 MB give 4096, 8192
  // MB gives 8192.
  config.context_size = ram_mb < 4096 ? 2048 : ram_mb < 8192 ? 4096 : 8192;
  // One core still gets 2 threads, and 16 cores get 8.
  config.threads = std::clamp<std::uint64_t>(cores, 2, 8);
  // Either condition is enough, so "ios" gets "auto" whatever its arch.
  config.gpu_layers = (arch == "aarch64" || platform == "ios") ? "auto" : "0";
  config.temperature = 0.35F;
  config.max_tokens = 1024;
  config.quantization_format = "Q4_K_M";
  config.device_profile = std::string(platform) + "-" + std::string(arch);
  return config;
}

base::OrderedJson serialize_inference_config(const RuntimeInferenceConfig& config) {
  base::OrderedJson doc;
  doc["context_size"] = config.context_size;
  doc["threads"] = config.threads;
  doc["gpu_layers"] = config.gpu_layers;
  doc["temperature"] = base::json_float(config.temperature);
  doc["max_tokens"] = config.max_tokens;
  doc["quantization_format"] = config.quantization_format;
  doc["device_profile"] = config.device_profile;
  return doc;
}

}  // namespace tavrix::brain
