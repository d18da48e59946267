// A 1 GiB model fetched from a loopback server, by `curl -o` (the reference: the same server, the
// same disk) and by the model download job, which then verifies and seals it into the vault.
// Manual times are wall-clock seconds; the job also reports its transfer alone (until the end of
// the body was written) as transfer_s. bench/brain_download.sh sets the two side by side.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "model_file.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"
#include "tavrix/base/process.hpp"
#include "tavrix/brain/model_manager.hpp"
#include "tavrix/testing/raw_http_server.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kModelBytes = 1ULL << 30;
constexpr std::string_view kModelId = "dovra-tavrix-nano";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "brain_download: %s\n", what.c_str());
  std::abort();
}

// The model file, its digest and a server that sends it with sendfile, honouring
// "Range: bytes=N-". Made once per run.
struct Origin {
  tavrix::testing::TempDir dir;
  fs::path model = dir / "model.gguf";
  std::string sha256;
  int fd = -1;
  std::unique_ptr<tavrix::testing::RawHttpServer> server;

  Origin() {
    if (!tavrix::bench::write_model_file(model, kModelBytes)) die("cannot write " + model.string());
    auto digest = tavrix::base::sha256_file(model);
    if (!digest) die("cannot hash " + model.string());
    sha256 = tavrix::base::hex_encode(*digest);
    fd = ::open(model.c_str(), O_RDONLY | O_CLOEXEC);
    server = std::make_unique<tavrix::testing::RawHttpServer>(
        [this](const tavrix::testing::RawRequest& request,
               tavrix::testing::RawConnection& connection) { serve(request, connection); });
  }

  void serve(const tavrix::testing::RawRequest& request,
             tavrix::testing::RawConnection& connection) const {
    std::uint64_t from = 0;
    if (auto range = request.header("range"); range && range->starts_with("bytes=")) {
      std::from_chars(range->data() + 6, range->data() + range->size(), from);
    }
    std::string head = from == 0
                           ? "HTTP/1.1 200 OK\r\n"
                           : "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                 std::to_string(from) + "-" + std::to_string(kModelBytes - 1) +
                                 "/" + std::to_string(kModelBytes) + "\r\n";
    head += "Content-Length: " + std::to_string(kModelBytes - from) + "\r\n\r\n";
    if (connection.send(head)) {
      connection.send_file(fd, static_cast<off_t>(from), kModelBytes - from);
    }
  }

  [[nodiscard]] std::string url() const { return server->url("/model.gguf"); }
};

Origin& origin() {
  static Origin instance;
  return instance;
}

void BM_CurlTransfer(benchmark::State& state) {
  Origin& o = origin();
  const fs::path out = o.dir / "curl.out";
  tavrix::base::SystemProcessRunner runner;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto run = runner.run({.program = "/usr/bin/curl", .args = {"-s", "-o", out, o.url()}});
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!run || !run->success() || fs::file_size(out) != kModelBytes) die("curl failed");
    state.SetIterationTime(took.count());
    fs::remove(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kModelBytes));
}

void BM_JobInstall(benchmark::State& state) {
  Origin& o = origin();
  double transfer_seconds = 0;
  for (auto _ : state) {
    tavrix::testing::TempDir models;
    const std::string url = o.url();
    const std::string sha = o.sha256;
    auto catalog = [url, sha] {
      auto rows = tavrix::brain::builtin_model_catalog();
      for (auto& row : rows) {
        if (row.id != kModelId) continue;
        row.download_url = url;
        row.download_bytes = kModelBytes;
        row.expected_sha256 = sha;
      }
      return rows;
    };
    tavrix::brain::ModelManager manager(models.path(), {.catalog = catalog, .timeouts = {}});
    Clock::time_point transferred;
    const auto start = Clock::now();
    auto installed =
        manager.run_model_download(kModelId, tavrix::brain::NetworkAccess::Allowed,
                                   [&](std::uint64_t downloaded, std::optional<std::uint64_t>) {
                                     if (downloaded == kModelBytes) transferred = Clock::now();
                                   });
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!installed) die(installed.error().message());
    state.SetIterationTime(took.count());
    transfer_seconds += std::chrono::duration<double>(transferred - start).count();
  }
  state.counters["transfer_s"] =
      benchmark::Counter(transfer_seconds, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kModelBytes));
}

BENCHMARK(BM_CurlTransfer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_JobInstall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
