// Throughput of the model vault on a 1 GiB model: sealing (one read of the model, hashed while
// its records are encrypted and written, then the tags and the fsync), verify-only reading and
// decrypting to a runtime copy, each with the cipher threads chosen by the cores (single:0) and
// with the single-thread path forced (single:1).
// GB_per_s is in decimal gigabytes of plaintext per second, the unit `openssl speed` reports;
// bench/brain_vault.sh puts the figures beside the limits measured in the same run.
//
// The files live in $TAVRIX_VAULT_BENCH_DIR when it is set (the script reads the same model file
// with dd), else in a temporary folder.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <tuple>

#include "crypto/record_ring.hpp"
#include "model_file.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/brain/model_package.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tavrix::base::Bytes;

constexpr std::uint64_t kModelBytes = 1ULL << 30;

// One 1 GiB model and its package, made once per run.
struct VaultFiles {
  std::optional<tavrix::testing::TempDir> temp;
  fs::path dir;
  fs::path model;
  fs::path package;
  Bytes key = Bytes(32, 0x5A);

  VaultFiles() {
    if (const char* given = std::getenv("TAVRIX_VAULT_BENCH_DIR"); given != nullptr && *given) {
      dir = given;
    } else {
      temp.emplace();
      dir = temp->path();
    }
    model = dir / "model.gguf";
    package = dir / "vault" / "model-1.0.0.tvm";
    std::error_code ec;
    const bool have_model = fs::file_size(model, ec) == kModelBytes;
    if ((!have_model && !tavrix::bench::write_model_file(model, kModelBytes)) ||
        (!fs::exists(package) &&
         !tavrix::brain::encrypt_model_file(model, package, "model", "1.0.0", key))) {
      std::fprintf(stderr, "cannot prepare the benchmark files in %s\n", dir.c_str());
      std::abort();
    }
  }
};

VaultFiles& files() {
  static VaultFiles instance;
  return instance;
}

// Writes on this virtual machine are slow while memory or the file system is busy with what came
// before: memory left free for a few seconds goes back to the host and costs about four seconds
// per GiB to fetch again, and a removed GiB's blocks are freed and discarded at the next commit.
// So every benchmark runs once untimed first, and each timed run starts once the previous
// output is removed and the file system has finished with it; a benchmark leaves the file system
// settled for the next one. bench/brain_vault.sh treats its dd write alike.
void sync_file_system(const fs::path& dir) {
  if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    (void)::syncfs(fd);
    ::close(fd);
  }
}

void remove_and_sync(const fs::path& output) {
  fs::remove(output);
  sync_file_system(output.parent_path());
}

void settle(benchmark::State& state, const fs::path& output) {
  state.PauseTiming();
  remove_and_sync(output);
  state.ResumeTiming();
}

// Forces the single cipher thread for arg 1, for the life of the object.
struct CipherThreads {
  explicit CipherThreads(benchmark::State& state) {
    tavrix::brain::detail::force_cipher_threads(state.range(0) == 1 ? 1 : 0);
    state.counters["cipher_threads"] = tavrix::brain::detail::cipher_threads();
  }
  ~CipherThreads() { tavrix::brain::detail::force_cipher_threads(0); }
  CipherThreads(const CipherThreads&) = delete;
  CipherThreads& operator=(const CipherThreads&) = delete;
};

void report(benchmark::State& state) {
  const auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(kModelBytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["GB_per_s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
}

void BM_Seal(benchmark::State& state) {
  VaultFiles& f = files();
  const CipherThreads threads(state);
  const fs::path out = f.dir / "vault" / "resealed.tvm";
  std::ignore = tavrix::brain::encrypt_model_file(f.model, out, "model", "1.0.0", f.key);
  while (state.KeepRunning()) {
    settle(state, out);
    auto sealed = tavrix::brain::encrypt_model_file(f.model, out, "model", "1.0.0", f.key);
    if (!sealed) state.SkipWithError(sealed.error().message().c_str());
  }
  remove_and_sync(out);
  report(state);
}

void BM_Verify(benchmark::State& state) {
  VaultFiles& f = files();
  const CipherThreads threads(state);
  std::ignore = tavrix::brain::decrypt_package_stream(f.package, f.key);
  sync_file_system(f.dir);
  while (state.KeepRunning()) {
    auto verified = tavrix::brain::decrypt_package_stream(f.package, f.key);
    if (!verified) state.SkipWithError(verified.error().message().c_str());
  }
  report(state);
}

void BM_Decrypt(benchmark::State& state) {
  VaultFiles& f = files();
  const CipherThreads threads(state);
  const fs::path out = f.dir / "runtime" / "model.runtime";
  std::ignore = tavrix::brain::decrypt_to_runtime_file(f.package, out, f.key);
  while (state.KeepRunning()) {
    settle(state, out);
    auto decrypted = tavrix::brain::decrypt_to_runtime_file(f.package, out, f.key);
    if (!decrypted) state.SkipWithError(decrypted.error().message().c_str());
  }
  remove_and_sync(out);
  report(state);
}

// Both paths, timed by the wall clock.
void both_paths(benchmark::internal::Benchmark* b) {
  b->ArgName("single")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Seal)->Apply(both_paths)->Iterations(3);
BENCHMARK(BM_Verify)->Apply(both_paths)->Iterations(5);
BENCHMARK(BM_Decrypt)->Apply(both_paths)->Iterations(5);

}  // namespace
