#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrix/base/json.hpp"

namespace tavrix::brain {

// The calibrated settings of the local inference server.
struct RuntimeInferenceConfig {
  std::uint64_t context_size = 0;
  std::uint64_t threads = 0;
  std::string gpu_layers;  // "auto" or "0"
  float temperature = 0.0F;
  std::uint64_t max_tokens = 0;
  std::string quantization_format;
  std::string device_profile;  // "<platform>-<arch>"

  bool operator==(const RuntimeInferenceConfig&) const = default;

  // The settings for a machine with `ram_mb` of memory and `cores` cores: context 2048 below
  // 4096 MB, 4096 below 8192 MB, else 8192; threads = cores clamped to 2..8; gpu_layers "auto"
  // on "aarch64" or "ios", else "0"; temperature 0.35; 1024 tokens; "Q4_K_M". Pure.
  static RuntimeInferenceConfig calibrate(std::uint64_t ram_mb, std::uint64_t cores,
                                          std::string_view platform, std::string_view arch);
};

// The JSON object: context_size, threads, gpu_layers, temperature (shortest single-precision
// form), max_tokens, quantization_format, device_profile.
base::OrderedJson serialize_inference_config(const RuntimeInferenceConfig& config);

}  // namespace tavrix::brain
