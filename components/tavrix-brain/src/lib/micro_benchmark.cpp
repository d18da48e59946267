#include "tavrix/brain/micro_benchmark.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "micro_benchmark_kernels.hpp"

// This file is compiled with -ffp-contract=off: the vectors are filled with separate multiply
// and add roundings, and the only fused operations are the explicit std::fma calls.

namespace tavrix::brain {
namespace detail {
namespace {

constexpr double kFlopCount = 25'165'824.0;       // 48 passes x 262,144 elements x 2
constexpr double kFillByteCount = 201'326'592.0;  // twice the 100,663,296 bytes written
constexpr double kMinSeconds = 0.000001;

// Makes the compiler assume `p`'s memory is read and changed here, so work on it can neither be
// dropped nor merged with the next pass.
inline void touch_memory(const void* p) {
  asm volatile("" : : "g"(p) : "memory");
}
// Makes the compiler produce `value` and forget what it is.
inline void keep_value(double& value) {
  asm volatile("" : "+m"(value) : : "memory");
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return std::max(elapsed.count(), 0.0);
}

}  // namespace

void fill_benchmark_vectors(std::vector<float>& a, std::vector<float>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<float>(i % 97) * 0.013F + 0.5F;
  }
  for (std::size_t i = 0; i < b.size(); ++i) {
    b[i] = static_cast<float>(i % 89) * 0.017F + 0.25F;
  }
}

// With a clone for processors that fuse in hardware; elsewhere std::fma is the library's.
#if defined(__x86_64__)
__attribute__((target_clones("fma", "default")))
#endif
double
fma_passes(const float* a, const float* b, std::size_t length) {
  double checksum = 0;
  for (int pass = 0; pass < kBenchmarkPasses; ++pass) {
    touch_memory(a);
    touch_memory(b);
    float acc0 = 0;
    float acc1 = 0;
    float acc2 = 0;
    float acc3 = 0;
    for (std::size_t i = static_cast<std::size_t>(4 * (pass % 4)); i + 4 <= length; i += 4) {
      acc0 = std::fma(a[i], b[i], acc0);
      acc1 = std::fma(a[i + 1], b[i + 1], acc1);
      acc2 = std::fma(a[i + 2], b[i + 2], acc2);
      acc3 = std::fma(a[i + 3], b[i + 3], acc3);
    }
    checksum += static_cast<double>(acc0 + acc1 + acc2 + acc3);
  }
  keep_value(checksum);
  return checksum;
}

void fill_passes(std::uint8_t* buffer, std::size_t size) {
  for (int fill = 0; fill < kBenchmarkFills; ++fill) {
    std::memset(buffer, 0x5A, size);
    touch_memory(buffer);
  }
}

double round_two_decimals(double x) {
  return std::round(x * 100.0) / 100.0;
}

double gflops_for(double seconds) {
  return round_two_decimals(kFlopCount / std::max(seconds, kMinSeconds) / 1e9);
}

double bandwidth_gbps_for(double seconds) {
  return round_two_decimals(kFillByteCount / std::max(seconds, kMinSeconds) / 1e9);
}

void apply_live_sample(BenchmarkResult& result, std::optional<LiveInferenceSample> live) {
  const bool verified = live && live->passed && live->tokens_per_second > 0;
  result.inference_verified = verified;
  result.stability_passed = verified;
  if (verified) {
    result.verified_model_id = std::move(live->model_id);
    result.verified_tokens_per_second = round_two_decimals(live->tokens_per_second);
    result.verified_peak_rss_mb = live->peak_rss_mb;
  } else {
    result.verified_model_id.reset();
    result.verified_tokens_per_second.reset();
    result.verified_peak_rss_mb.reset();
  }
}

}  // namespace detail

namespace compat {

BenchmarkResult run_safe_micro_benchmark(std::uint64_t threads_hint,
                                         std::optional<LiveInferenceSample> live) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point run_start = Clock::now();
  BenchmarkResult result;
  {
    std::vector<float> a(detail::kBenchmarkVectorLength);
    std::vector<float> b(detail::kBenchmarkVectorLength);
    detail::fill_benchmark_vectors(a, b);
    const Clock::time_point compute_start = Clock::now();
    detail::fma_passes(a.data(), b.data(), a.size());
    result.cpu_gflops = detail::gflops_for(detail::seconds_since(compute_start));
  }
  {
    std::vector<std::uint8_t> buffer(detail::kBenchmarkFillBytes);  // zero-filled, pages touched
    const Clock::time_point fill_start = Clock::now();
    detail::fill_passes(buffer.data(), buffer.size());
    result.memory_bandwidth_gbps = detail::bandwidth_gbps_for(detail::seconds_since(fill_start));
  }
  result.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run_start).count());
  result.recommended_threads = std::clamp<std::uint64_t>(threads_hint, 2, 8);
  detail::apply_live_sample(result, std::move(live));
  return result;
}

}  // namespace compat

base::OrderedJson serialize_benchmark_result(const BenchmarkResult& r) {
  base::OrderedJson doc;
  doc["duration_ms"] = r.duration_ms;
  doc["cpu_gflops"] = r.cpu_gflops;
  doc["memory_bandwidth_gbps"] = r.memory_bandwidth_gbps;
  doc["recommended_threads"] = r.recommended_threads;
  doc["inference_verified"] = r.inference_verified;
  doc["verified_model_id"] = base::json_optional(r.verified_model_id);
  doc["verified_tokens_per_second"] = base::json_optional(r.verified_tokens_per_second);
  doc["verified_peak_rss_mb"] = base::json_optional(r.verified_peak_rss_mb);
  doc["stability_passed"] = r.stability_passed;
  return doc;
}

}  // namespace tavrix::brain
