// The shared core's first construction on a fresh data folder (target: under 100 ms) and one
// status snapshot on a built core with an empty audit log (target: under 20 ms), beside the
// pieces that bound them: the hardware profile, the two stores' first opening, the capability
// report and the inference server's status probe.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <memory>

#include "tavrix/core/tavrix_core.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace {

using tavrix::core::CoreConfig;
using tavrix::core::TavrixCore;
using tavrix::testing::TempDir;

// A loopback port nothing listens on, so the status probe is refused at once.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 9;  // the discard port: nothing answers there either
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 9;
}

CoreConfig config_in(const std::filesystem::path& root) {
  CoreConfig config;
  config.data_dir = root / "data";
  config.binaries_dir = root / "binaries";
  config.models_dir = root / "models";
  config.output_dir = root / "output";
  config.runtime_port = closed_port();
  return config;
}

void BM_FirstConstruction(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<TempDir>();
    const CoreConfig config = config_in(dir->path());
    state.ResumeTiming();
    auto core = TavrixCore::init_runtime_state(config);
    state.PauseTiming();
    if (!core) state.SkipWithError(core.error().message().c_str());
    core = std::unexpected(tavrix::core::OsError{});
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstConstruction)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor under a durable first construction on this disk at this moment: the 19 syncs it
// makes (3 commits and the WAL set-up of the synced guard store, the memory store's creation,
// and each key file with its folder), as small writes each followed by fdatasync.
void BM_SyncFloor(benchmark::State& state) {
  constexpr int kSyncs = 19;
  const std::array<char, 4096> block{};
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<TempDir>();
    const int fd = ::open((dir->path() / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("cannot create the file");
      break;
    }
    state.ResumeTiming();
    for (int i = 0; i < kSyncs; ++i) {
      if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i) * 4096) < 0 ||
          ::fdatasync(fd) != 0) {
        state.SkipWithError("write or sync failed");
      }
    }
    state.PauseTiming();
    ::close(fd);
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SyncFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HardwareProfile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavrix::brain::HardwareProfile::detect());
}
BENCHMARK(BM_HardwareProfile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening, keying and seeding both stores in a new folder: the disk work of the construction.
void BM_FirstStoresOpening(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<TempDir>();
    state.ResumeTiming();
    auto guard = tavrix::guard::TavrixGuard::open(dir->path());
    (void)(*guard)->ensure_master_key();
    (void)(*guard)->seed_default_permissions();
    auto memory = tavrix::memory::TavrixMemory::open(dir->path() / "memory.sqlite",
                                                     dir->path() / "memory.key");
    (void)memory->seed_default_preferences();
    state.PauseTiming();
    guard = std::unexpected(tavrix::guard::GuardError::database(""));
    memory = std::unexpected(tavrix::memory::MemoryError::crypto());
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstStoresOpening)->Unit(benchmark::kMillisecond)->UseRealTime();

struct BuiltCore {
  TempDir dir;
  std::shared_ptr<TavrixCore> core;
  BuiltCore() {
    core = TavrixCore::init_runtime_state(config_in(dir.path())).value();
    auto db = tavrix::base::Database::open(core->config().data_dir / "tavrix_guard.sqlite");
    (void)db->exec("DELETE FROM audit_logs");
  }
};

void BM_Snapshot(benchmark::State& state) {
  BuiltCore built;
  for (auto _ : state) {
    auto snapshot = built.core->build_snapshot();
    if (!snapshot) state.SkipWithError(snapshot.error().message().c_str());
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CapabilityReport(benchmark::State& state) {
  BuiltCore built;
  for (auto _ : state) benchmark::DoNotOptimize(built.core->hands()->inspect_os_capabilities());
}
BENCHMARK(BM_CapabilityReport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RuntimeStatusProbe(benchmark::State& state) {
  BuiltCore built;
  for (auto _ : state) benchmark::DoNotOptimize(built.core->engine()->runtime_status());
}
BENCHMARK(BM_RuntimeStatusProbe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
