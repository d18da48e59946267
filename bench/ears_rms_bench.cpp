// The silence gate's cost: compute_wav_rms over a 10-minute 48 kHz 16-bit mono WAV (57.6 MB),
// beside coreutils' `sha256sum` of the same file (the target: no slower) and, for scale, OpenSSL's
// SHA-256 of it in this process. All read the file from the page cache; each is repeated and
// reported with its median.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tavrix/base/crypto.hpp"
#include "tavrix/base/process.hpp"
#include "tavrix/ears/whisper_cpp_ears.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kSamples = kRate * 600;
constexpr std::uint32_t kDataBytes = kSamples * 2;

void put(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A tone with some noise, written once per run.
struct Recording {
  tavrix::testing::TempDir dir;
  fs::path wav = dir / "ten-minutes.wav";

  Recording() {
    std::ofstream out(wav, std::ios::binary);
    out.write("RIFF", 4);
    put(out, 36 + kDataBytes, 4);
    out.write("WAVEfmt ", 8);
    put(out, 16, 4);
    put(out, 1, 2);  // PCM
    put(out, 1, 2);  // mono
    put(out, kRate, 4);
    put(out, kRate * 2, 4);
    put(out, 2, 2);
    put(out, 16, 2);
    out.write("data", 4);
    put(out, kDataBytes, 4);
    std::vector<std::int16_t> block(kRate);
    std::uint32_t noise = 12345;
    for (std::uint32_t second = 0; second < 600; ++second) {
      for (std::uint32_t i = 0; i < kRate; ++i) {
        noise = noise * 1664525U + 1013904223U;
        const double tone = 8000.0 * std::sin(2.0 * M_PI * 440.0 * i / kRate);
        block[i] = static_cast<std::int16_t>(tone + static_cast<double>(noise >> 22) - 512.0);
      }
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * sizeof(std::int16_t)));
    }
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", wav.c_str());
      std::abort();
    }
  }
};

Recording& recording() {
  static Recording instance;
  return instance;
}

void report(benchmark::State& state) {
  const auto bytes = static_cast<double>(state.iterations()) * (44.0 + kDataBytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ComputeWavRms(benchmark::State& state) {
  const fs::path& wav = recording().wav;
  for (auto _ : state) {
    auto rms = tavrix::ears::WhisperCppEars::compute_wav_rms(wav);
    if (!rms) state.SkipWithError(rms.error().message().c_str());
    benchmark::DoNotOptimize(rms);
  }
  report(state);
}

void BM_Sha256sumProgram(benchmark::State& state) {
  const fs::path& wav = recording().wav;
  tavrix::base::SystemProcessRunner runner;
  for (auto _ : state) {
    auto run = runner.run({.program = "/usr/bin/sha256sum", .args = {wav.string()}});
    if (!run || !run->success()) state.SkipWithError("sha256sum failed");
  }
  report(state);
}

void BM_Sha256OpenSsl(benchmark::State& state) {
  const fs::path& wav = recording().wav;
  for (auto _ : state) {
    auto digest = tavrix::base::sha256_file(wav);
    if (!digest) state.SkipWithError(digest.error().message().c_str());
    benchmark::DoNotOptimize(digest);
  }
  report(state);
}

BENCHMARK(BM_ComputeWavRms)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Sha256sumProgram)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Sha256OpenSsl)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace
