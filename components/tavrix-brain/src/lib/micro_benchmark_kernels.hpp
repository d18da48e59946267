#pragma once

// The measured pieces of the micro-benchmark, apart so their arithmetic can be checked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tavrix/brain/micro_benchmark.hpp"

namespace tavrix::brain::detail {

inline constexpr std::size_t kBenchmarkVectorLength = 262'144;  // 1 MiB of floats each
inline constexpr int kBenchmarkPasses = 48;
inline constexpr std::size_t kBenchmarkFillBytes = std::size_t{16} * 1024 * 1024;
inline constexpr int kBenchmarkFills = 6;

// a[i] = (i mod 97) * 0.013 + 0.5 and b[i] = (i mod 89) * 0.017 + 0.25 in single precision,
// multiplied and added as two roundings (never one fused step).
void fill_benchmark_vectors(std::vector<float>& a, std::vector<float>& b);
// The 48 fused multiply-add passes over a and b (same length, a multiple of 4); returns the
// checksum of the passes' sums.
double fma_passes(const float* a, const float* b, std::size_t length);
// Six fills of the buffer with 0x5A, each one kept.
void fill_passes(std::uint8_t* buffer, std::size_t size);

// x rounded to two decimals, halves away from zero.
double round_two_decimals(double x);
// The reported rates for elapsed seconds (anything below a microsecond counts as one).
double gflops_for(double seconds);
double bandwidth_gbps_for(double seconds);
// Folds the live sample into the result: verified when present, passed and faster than 0.
void apply_live_sample(BenchmarkResult& result, std::optional<LiveInferenceSample> live);

}  // namespace tavrix::brain::detail
