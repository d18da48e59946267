#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavrix/base/json.hpp"

namespace tavrix::brain {

// The outcome of one live request to the local inference server, handed to the benchmark by the
// compatibility check when it ran one.
struct LiveInferenceSample {
  std::string model_id;
  double tokens_per_second = 0;
  std::uint64_t peak_rss_mb = 0;  // resident memory of the inference server, MB
  bool passed = false;
};

// What the micro-benchmark measured, with the live sample folded in. Fields in JSON order.
struct BenchmarkResult {
  std::uint64_t duration_ms = 0;          // the whole run
  double cpu_gflops = 0;                  // single-thread FMA throughput, two decimals
  double memory_bandwidth_gbps = 0;       // fill rate in decimal GB/s, two decimals
  std::uint64_t recommended_threads = 2;  // the thread hint clamped to 2..8
  bool inference_verified = false;
  std::optional<std::string> verified_model_id;
  std::optional<double> verified_tokens_per_second;  // two decimals
  std::optional<std::uint64_t> verified_peak_rss_mb;
  bool stability_passed = false;  // equal to inference_verified
};

namespace compat {

// Measures single-thread floating-point throughput (48 FMA passes over two 1 MiB vectors) and
// memory fill bandwidth (six fills of 16 MiB) on the calling thread, taking a few tens of
// milliseconds. The sample counts as verified when present, passed and faster than 0 tokens/s.
// Never fails; stateless, so concurrent calls are independent (and disturb each other's figures).
BenchmarkResult run_safe_micro_benchmark(std::uint64_t threads_hint,
                                         std::optional<LiveInferenceSample> live);

}  // namespace compat

// The JSON object, fields in declaration order, empty optionals as null.
base::OrderedJson serialize_benchmark_result(const BenchmarkResult& result);

}  // namespace tavrix::brain
