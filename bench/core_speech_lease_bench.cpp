// A leased transcription (transcribe_with_model_lease: the sealed 75 MiB speech model decrypted
// into the runtime folder, whisper-cli run on a one-second tone, the copy wiped) beside the
// vault's decrypt of that package alone (prepare_runtime_model; the wipe untimed). Target: the
// leased transcription within 1.5 times the decrypt. For the split of the difference, the
// transcriber alone (the whisper-cli stand-in on the same WAV, no lease) and the wipe alone.
// bench/core_speech_lease.sh runs this in rounds and prints the medians and the ratio.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "model_file.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/brain/model_catalog.hpp"
#include "tavrix/core/tavrix_core.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tavrix::core::TavrixCore;

constexpr std::uint64_t kModelBytes = std::uint64_t{75} * 1024 * 1024;
constexpr std::string_view kSpeechModel = "dovra-tavrix-ears-lite";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "core_speech_lease: %s\n", why.c_str());
  std::exit(1);
}

void put(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// One second of a 440 Hz tone, 16 kHz 16-bit mono: loud enough to pass the silence gate.
void write_tone(const fs::path& path) {
  constexpr std::uint32_t kRate = 16000;
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  put(out, 36 + kRate * 2, 4);
  out.write("WAVEfmt ", 8);
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, 1, 2);
  put(out, kRate, 4);
  put(out, kRate * 2, 4);
  put(out, 2, 2);
  put(out, 16, 2);
  out.write("data", 4);
  put(out, kRate * 2, 4);
  for (std::uint32_t i = 0; i < kRate; ++i) {
    const double sample = 8000.0 * std::sin(2.0 * M_PI * 440.0 * i / kRate);
    put(out, static_cast<std::uint32_t>(static_cast<std::int16_t>(sample)), 2);
  }
  if (!out) die("cannot write " + path.string());
}

// A core in a temporary folder whose speech model is a sealed 75 MiB file, with the whisper-cli
// stand-in where the core looks for it. Built once per run.
struct SealedSpeechModel {
  tavrix::testing::TempDir dir;
  fs::path wav = dir / "tone.wav";
  fs::path plaintext;
  std::shared_ptr<TavrixCore> core;

  SealedSpeechModel() {
    tavrix::core::CoreConfig config;
    config.data_dir = dir / "data";
    config.binaries_dir = dir / "binaries";
    config.models_dir = dir / "models";
    config.output_dir = dir / "output";
    config.runtime_port = 9;

    // The model's first line is what the stand-in prints as the transcript.
    const fs::path model = dir / "model.bin";
    if (!tavrix::bench::write_model_file(model, kModelBytes)) die("cannot write the model");
    {
      std::fstream head(model, std::ios::in | std::ios::out | std::ios::binary);
      head.write("benchmark speech\n", 17);
    }
    auto digest = tavrix::base::sha256_file(model);
    if (!digest) die(digest.error().message());
    const std::string sha = tavrix::base::hex_encode(*digest);
    config.test_seam = tavrix::core::CoreTestSeam{.catalog =
                                                      [sha] {
                                                        auto rows =
                                                            tavrix::brain::builtin_model_catalog();
                                                        for (auto& row : rows) {
                                                          if (row.id == kSpeechModel)
                                                            row.expected_sha256 = sha;
                                                        }
                                                        return rows;
                                                      },
                                                  .web_search_endpoint = "http://127.0.0.1:9",
                                                  .voice_program = std::nullopt,
                                                  .ears_options = {}};
    fs::create_directories(config.binaries_dir / "whisper.cpp");
    fs::create_symlink(fs::path(TAVRIX_STANDINS_DIR) / "whisper-cli",
                       config.binaries_dir / "whisper.cpp" / "whisper-cli");

    auto built = TavrixCore::init_runtime_state(config);
    if (!built) die(built.error().message());
    core = *built;
    const auto entry = core->models()->find_entry(kSpeechModel);
    if (!entry) die("no speech model in the catalogue");
    plaintext = core->models()->plaintext_path(*entry);
    fs::create_directories(plaintext.parent_path());
    fs::copy_file(model, plaintext);
    auto sealed =
        core->models()->seal_model_encrypted(kSpeechModel, tavrix::brain::RemovePlaintext::No);
    if (!sealed) die(sealed.error().message());
    // The plaintext stays beside the package for the transcriber-alone figure; the package
    // is what the model library prepares whenever it exists.
    write_tone(wav);
    // The model's and the package's pages written back before anything is timed, so that the
    // first benchmark does not pay for them.
    ::sync();
  }
};

SealedSpeechModel& fixture() {
  static SealedSpeechModel instance;
  return instance;
}

void BM_LeasedTranscription(benchmark::State& state) {
  SealedSpeechModel& f = fixture();
  for (auto _ : state) {
    auto heard = f.core->transcribe_with_model_lease(f.wav);
    if (!heard) {
      state.SkipWithError(heard.error().message().c_str());
      break;
    }
    if (heard->text != "benchmark speech") {
      state.SkipWithError(("unexpected transcript: " + heard->text).c_str());
      break;
    }
  }
}

void BM_VaultDecrypt(benchmark::State& state) {
  SealedSpeechModel& f = fixture();
  for (auto _ : state) {
    auto model = f.core->models()->prepare_runtime_model(kSpeechModel);
    state.PauseTiming();
    if (!model || !model->lease) {
      state.SkipWithError(model ? "no runtime copy" : model.error().message().c_str());
      break;
    }
    model->lease->cleanup();
    state.ResumeTiming();
  }
}

void BM_TranscriberAlone(benchmark::State& state) {
  SealedSpeechModel& f = fixture();
  const auto ears = tavrix::ears::WhisperCppEars::for_folders(
      f.core->config().binaries_dir, f.core->config().models_dir, f.plaintext, std::nullopt);
  for (auto _ : state) {
    auto heard = ears.transcribe(f.wav);
    if (!heard) {
      state.SkipWithError(heard.error().message().c_str());
      break;
    }
  }
}

void BM_WipeAlone(benchmark::State& state) {
  SealedSpeechModel& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto model = f.core->models()->prepare_runtime_model(kSpeechModel);
    if (!model || !model->lease) {
      state.SkipWithError("no runtime copy");
      break;
    }
    state.ResumeTiming();
    model->lease->cleanup();
  }
}

BENCHMARK(BM_VaultDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LeasedTranscription)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TranscriberAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WipeAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
