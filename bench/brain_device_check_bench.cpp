// The device check's cost and figures: the diagnostics call on this machine and on a fixture
// laptop tree with two graphics cards (named from a pci.ids database of today's size), the raw
// reads of the /proc files it needs as the floor, and the micro-benchmark's own figures.
// bench/brain_device_check.sh prints them against the 5 ms target.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "lib/linux_device_facts.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/brain/device_diagnostics.hpp"
#include "tavrix/brain/micro_benchmark.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read_all(const fs::path& path) {
  return tavrix::base::read_text_file(path, std::size_t{16} << 20).value_or("");
}

// A laptop: this machine's CPU and memory files, a battery, sixteen processor cooling devices,
// an integrated Intel and a discrete AMD card, and a pci.ids of about 1.5 MB in which both
// vendors sit where they do in the real one (AMD early, Intel late).
struct Laptop {
  tavrix::testing::TempDir dir;
  fs::path root = dir.path();

  Laptop() {
    for (const char* file : {"proc/cpuinfo", "proc/meminfo", "proc/self/mountinfo"}) {
      put(root / file, read_all(fs::path("/") / file));
    }
    put(root / "etc/os-release", "PRETTY_NAME=\"Fixture Linux 1 (bench)\"\n");
    put(root / "sys/class/power_supply/AC/type", "Mains\n");
    put(root / "sys/class/power_supply/AC/online", "0\n");
    put(root / "sys/class/power_supply/BAT0/type", "Battery\n");
    put(root / "sys/class/power_supply/BAT0/status", "Discharging\n");
    put(root / "sys/class/power_supply/BAT0/capacity", "77\n");
    for (int i = 0; i < 16; ++i) {
      const fs::path d = root / fmt::format("sys/class/thermal/cooling_device{}", i);
      put(d / "type", "Processor\n");
      put(d / "cur_state", "0\n");
      put(d / "max_state", "3\n");
    }
    card(0, "pci0000:00/0000:00:02.0", "0x8086", "0x3e9b", "i915");
    card(1, "pci0000:00/0000:00:01.0/0000:01:00.0", "0x1002", "0x7340", "amdgpu");
    put(root / "sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/mem_info_vram_total",
        "8573157376\n");

    std::string ids = "# pci.ids of a realistic size\n";
    constexpr unsigned kVendors = 2400;
    for (unsigned n = 0; n < kVendors; ++n) {
      const unsigned id = n == kVendors / 10 ? 0x1002 : n == kVendors * 85 / 100 ? 0x8086 : n * 25;
      ids += fmt::format("{:04x}  Vendor {:04x} Corporation\n", id, id);
      for (unsigned device = 0; device < 10; ++device) {
        ids += fmt::format("\t{:04x}  Device {:04x} family controller [Series {}]\n",
                           0x3e00 + device * 0x23, device, device);
        if (device % 4 == 0) ids += "\t\t1043 8694  Board maker subsystem\n";
      }
      if (id == 0x1002) ids += "\t7340  Navi 14 [Radeon RX 5500/5500M / Pro 5500M]\n";
      if (id == 0x8086) ids += "\t3e9b  CoffeeLake-H GT2 [UHD Graphics 630]\n";
    }
    put(root / "usr/share/misc/pci.ids", ids);
  }

  void card(int n, const std::string& pci, const char* vendor, const char* device,
            const char* driver) const {
    const fs::path dev = root / "sys/devices" / pci;
    put(dev / "vendor", std::string(vendor) + "\n");
    put(dev / "device", std::string(device) + "\n");
    fs::create_directories(root / "sys/bus/pci/drivers" / driver);
    fs::create_directory_symlink(root / "sys/bus/pci/drivers" / driver, dev / "driver");
    const fs::path drm = dev / "drm" / fmt::format("card{}", n);
    fs::create_directories(drm);
    fs::create_directory_symlink(dev, drm / "device");
    fs::create_directories(root / "sys/class/drm");
    fs::create_directory_symlink(drm, root / "sys/class/drm" / fmt::format("card{}", n));
  }
};

void BM_DiagnosticsThisMachine(benchmark::State& state) {
  tavrix::testing::TempDir models;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrix::brain::collect_device_diagnostics(models.path()));
  }
}
BENCHMARK(BM_DiagnosticsThisMachine)->Unit(benchmark::kMicrosecond);

void BM_DiagnosticsGpuLaptop(benchmark::State& state) {
  static const Laptop laptop;
  const tavrix::brain::detail::DiagnosticsEnv env{.root = laptop.root};
  const auto probe = tavrix::brain::detail::collect_device_diagnostics(laptop.root, env);
  if (probe.gpus.size() != 2 || probe.gpus[1].name.find("Navi") == std::string::npos) {
    state.SkipWithError("the fixture laptop's cards were not read");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrix::brain::detail::collect_device_diagnostics(laptop.root, env));
  }
}
BENCHMARK(BM_DiagnosticsGpuLaptop)->Unit(benchmark::kMicrosecond);

// The floor: reading the /proc files the diagnostics need, and nothing else.
void BM_RawProcReads(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* file : {"/proc/cpuinfo", "/proc/meminfo", "/proc/self/mountinfo"}) {
      benchmark::DoNotOptimize(read_all(file));
    }
  }
}
BENCHMARK(BM_RawProcReads)->Unit(benchmark::kMicrosecond);

// Five runs, each reported with its own figures.
void BM_MicroBenchmark(benchmark::State& state) {
  tavrix::brain::BenchmarkResult result;
  for (auto _ : state) {
    result = tavrix::brain::compat::run_safe_micro_benchmark(8, std::nullopt);
  }
  state.counters["cpu_gflops"] = result.cpu_gflops;
  state.counters["memory_bandwidth_gbps"] = result.memory_bandwidth_gbps;
  state.counters["duration_ms"] = static_cast<double>(result.duration_ms);
}
BENCHMARK(BM_MicroBenchmark)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);

}  // namespace
