#include "tavrix/brain/micro_benchmark.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "lib/micro_benchmark_kernels.hpp"

namespace tavrix::brain {
namespace {

using detail::kBenchmarkVectorLength;

// One multiply rounded to float, then one add rounded to float: both steps are exact in double
// first, so this is the unfused single-precision result.
float unfused(float x, float m, float c) {
  const auto product = static_cast<float>(static_cast<double>(x) * static_cast<double>(m));
  return static_cast<float>(static_cast<double>(product) + static_cast<double>(c));
}

bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

TEST(MicroBenchmark, VectorsAreFilledWithoutFusing) {
  std::vector<float> a(kBenchmarkVectorLength);
  std::vector<float> b(kBenchmarkVectorLength);
  detail::fill_benchmark_vectors(a, b);
  std::size_t fused_would_differ = 0;
  for (std::size_t i = 0; i < kBenchmarkVectorLength; ++i) {
    const auto ia = static_cast<float>(i % 97);
    const auto ib = static_cast<float>(i % 89);
    ASSERT_TRUE(same_bits(a[i], unfused(ia, 0.013F, 0.5F))) << i;
    ASSERT_TRUE(same_bits(b[i], unfused(ib, 0.017F, 0.25F))) << i;
    if (!same_bits(a[i], std::fma(ia, 0.013F, 0.5F))) ++fused_would_differ;
  }
  // The check above can tell the two apart.
  EXPECT_GT(fused_would_differ, 0U);
}

// The kernel against a plain restatement: four lanes from offset 4 x (pass mod 4), each lane
// fused, the lanes summed in order and widened.
TEST(MicroBenchmark, KernelChecksum) {
  std::vector<float> a(kBenchmarkVectorLength);
  std::vector<float> b(kBenchmarkVectorLength);
  detail::fill_benchmark_vectors(a, b);
  double expected = 0;
  for (int pass = 0; pass < detail::kBenchmarkPasses; ++pass) {
    float lanes[4] = {0, 0, 0, 0};
    for (std::size_t i = static_cast<std::size_t>(4 * (pass % 4)); i < a.size(); ++i) {
      float& lane = lanes[i % 4];
      lane = std::fma(a[i], b[i], lane);
    }
    expected += static_cast<double>(((lanes[0] + lanes[1]) + lanes[2]) + lanes[3]);
  }
  EXPECT_EQ(detail::fma_passes(a.data(), b.data(), a.size()), expected);

  // Small vectors: the offset passes skip their first groups, and a partial group is left out.
  const std::vector<float> ones(16, 1.0F);
  // Passes by offset 0, 4, 8, 12 sum 16, 12, 8, 4 products; twelve of each: 480.
  EXPECT_EQ(detail::fma_passes(ones.data(), ones.data(), ones.size()), 480.0);
}

TEST(MicroBenchmark, FillPassesWriteThePattern) {
  std::vector<std::uint8_t> buffer(4096, 0);
  detail::fill_passes(buffer.data(), buffer.size());
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0x5A), 4096);
}

TEST(MicroBenchmark, Rates) {
  const struct {
    double seconds, gflops, gbps;
  } cases[] = {
      {0.0, 25165.82, 201326.59},   // below the floor of a microsecond
      {-1.0, 25165.82, 201326.59},  // a negative elapsed time counts as zero
      {0.0000005, 25165.82, 201326.59}, {0.01, 2.52, 20.13}, {1.0, 0.03, 0.2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::gflops_for(c.seconds), c.gflops) << c.seconds;
    EXPECT_EQ(detail::bandwidth_gbps_for(c.seconds), c.gbps) << c.seconds;
  }
  const std::pair<double, double> rounding[] = {
      {12.3456, 12.35}, {0.125, 0.13}, {-0.125, -0.13}, {2.0, 2.0}, {12.344, 12.34}};
  for (auto [x, rounded] : rounding) EXPECT_EQ(detail::round_two_decimals(x), rounded) << x;
}

TEST(MicroBenchmark, LiveSample) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    std::optional<LiveInferenceSample> sample;
    bool verified;
    std::optional<double> speed;
  } cases[] = {
      {"no sample", std::nullopt, false, std::nullopt},
      {"passed", LiveInferenceSample{"dovra-tavrix-core", 12.3456, 2100, true}, true, 12.35},
      {"not passed", LiveInferenceSample{"dovra-tavrix-core", 12.0, 2100, false}, false,
       std::nullopt},
      {"passed at zero speed", LiveInferenceSample{"dovra-tavrix-core", 0.0, 2100, true}, false,
       std::nullopt},
      {"negative speed", LiveInferenceSample{"dovra-tavrix-core", -3.0, 2100, true}, false,
       std::nullopt},
      {"speed not a number", LiveInferenceSample{"dovra-tavrix-core", nan, 2100, true}, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BenchmarkResult result;
    detail::apply_live_sample(result, c.sample);
    EXPECT_EQ(result.inference_verified, c.verified);
    EXPECT_EQ(result.stability_passed, c.verified);
    EXPECT_EQ(result.verified_tokens_per_second, c.speed);
    EXPECT_EQ(result.verified_model_id,
              c.verified ? std::optional<std::string>("dovra-tavrix-core") : std::nullopt);
    EXPECT_EQ(result.verified_peak_rss_mb,
              c.verified ? std::optional<std::uint64_t>(2100) : std::nullopt);
  }
}

TEST(MicroBenchmark, RunsAndReports) {
  // Each run takes a few hundred milliseconds under the sanitizers: three hints cover the clamp.
  const std::pair<std::uint64_t, std::uint64_t> threads[] = {{1, 2}, {5, 5}, {16, 8}};
  for (auto [hint, expected] : threads) {
    const BenchmarkResult r = compat::run_safe_micro_benchmark(hint, std::nullopt);
    EXPECT_EQ(r.recommended_threads, expected) << hint;
    EXPECT_GT(r.cpu_gflops, 0);
    EXPECT_GT(r.memory_bandwidth_gbps, 0);
    EXPECT_FALSE(r.inference_verified);
  }

  const BenchmarkResult r = compat::run_safe_micro_benchmark(
      4, LiveInferenceSample{"dovra-tavrix-nano", 12.3456, 700, true});
  EXPECT_TRUE(r.inference_verified);
  EXPECT_EQ(base::dump_compact(serialize_benchmark_result(r)).substr(0, 15), R"({"duration_ms":)");
  const base::OrderedJson doc = serialize_benchmark_result(r);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"duration_ms", "cpu_gflops", "memory_bandwidth_gbps",
                                            "recommended_threads", "inference_verified",
                                            "verified_model_id", "verified_tokens_per_second",
                                            "verified_peak_rss_mb", "stability_passed"}));
  EXPECT_EQ(doc["verified_tokens_per_second"], 12.35);
  EXPECT_EQ(doc["verified_peak_rss_mb"], 700);
  EXPECT_EQ(base::dump_compact(serialize_benchmark_result(BenchmarkResult{})),
            R"({"duration_ms":0,"cpu_gflops":0.0,"memory_bandwidth_gbps":0.0,)"
            R"("recommended_threads":2,"inference_verified":false,"verified_model_id":null,)"
            R"("verified_tokens_per_second":null,"verified_peak_rss_mb":null,)"
            R"("stability_passed":false})");
}

}  // namespace
}  // namespace tavrix::brain
