// Throughput of the model vault on a 1 GiB model: sealing (digest pass and encryption pass),
// verify-only reading and decrypting to a runtime copy. GB_per_s is in decimal gigabytes of
// plaintext per second, the unit `openssl speed` reports (bench/brain_vault.sh puts them side by
// side).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "model_file.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/brain/model_package.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tavrix::base::Bytes;

constexpr std::uint64_t kModelBytes = 1ULL << 30;

// One 1 GiB model and its package, made once per run in a temporary folder on disk.
struct VaultFiles {
  tavrix::testing::TempDir dir;
  fs::path model = dir / "model.gguf";
  fs::path package = dir / "vault" / "model-1.0.0.tvm";
  Bytes key = Bytes(32, 0x5A);

  VaultFiles() {
    if (!tavrix::bench::write_model_file(model, kModelBytes) ||
        !tavrix::brain::encrypt_model_file(model, package, "model", "1.0.0", key)) {
      std::fprintf(stderr, "cannot prepare the benchmark files in %s\n", dir.path().c_str());
      std::abort();
    }
  }
};

VaultFiles& files() {
  static VaultFiles instance;
  return instance;
}

void report(benchmark::State& state) {
  const auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(kModelBytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["GB_per_s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
}

void BM_Seal(benchmark::State& state) {
  VaultFiles& f = files();
  const fs::path out = f.dir / "vault" / "resealed.tvm";
  while (state.KeepRunning()) {
    auto sealed = tavrix::brain::encrypt_model_file(f.model, out, "model", "1.0.0", f.key);
    if (!sealed) state.SkipWithError(sealed.error().message().c_str());
  }
  fs::remove(out);
  report(state);
}

void BM_Verify(benchmark::State& state) {
  VaultFiles& f = files();
  while (state.KeepRunning()) {
    auto verified = tavrix::brain::decrypt_package_stream(f.package, f.key);
    if (!verified) state.SkipWithError(verified.error().message().c_str());
  }
  report(state);
}

void BM_Decrypt(benchmark::State& state) {
  VaultFiles& f = files();
  const fs::path out = f.dir / "runtime" / "model.runtime";
  while (state.KeepRunning()) {
    auto decrypted = tavrix::brain::decrypt_to_runtime_file(f.package, out, f.key);
    if (!decrypted) state.SkipWithError(decrypted.error().message().c_str());
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  report(state);
}

BENCHMARK(BM_Seal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Decrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
