// Page extraction and search-page parsing over the large pages that bench/web_extract.sh
// generates (the folder is passed in TAVRIX_WEB_BENCH_PAGES): each file is read from disk,
// decoded as UTF-8 and handed to extract_page_content, or to parse_duckduckgo_html for the
// search pages (files named search-*), just as a fetched body is. One benchmark per kind of page
// and one over all of them but the deeply nested and hostile ones; the script compares the
// medians with xmllint's bare parse of the same files.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tavrix/web/body_text.hpp"
#include "tavrix/web/page_extract.hpp"
#include "tavrix/web/search_page.hpp"

namespace {

namespace fs = std::filesystem;

// The kinds measured on their own only: the deeply nested pages and the hostile shapes.
bool measured_apart(const std::string& name) {
  for (const char* kind : {"deep", "titlemarkup-", "titleopen-", "attributes-", "prefixes-"}) {
    if (name.starts_with(kind)) return true;
  }
  return false;
}

// The page files whose names start with `kind`, in name order; "" for all but the ones measured
// apart.
std::vector<fs::path> pages(const std::string& kind) {
  std::vector<fs::path> files;
  const char* folder = std::getenv("TAVRIX_WEB_BENCH_PAGES");
  if (folder == nullptr) return files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kind) && !(kind.empty() && measured_apart(name))) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(fs::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void BM_Extract(benchmark::State& state, const std::string& kind) {
  const std::vector<fs::path> files = pages(kind);
  if (files.empty()) {
    state.SkipWithError("no pages: run bench/web_extract.sh");
    return;
  }
  std::size_t items = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const fs::path& file : files) {
      const std::string body = read_file(file);
      bytes += static_cast<std::int64_t>(body.size());
      const std::string html = tavrix::web::decode_body_text(body, "text/html; charset=utf-8");
      if (file.filename().string().starts_with("search")) {
        items += tavrix::web::parse_duckduckgo_html(html, 5).size();
      } else {
        items += tavrix::web::extract_page_content(file.string(), html).text.size();
      }
    }
  }
  benchmark::DoNotOptimize(items);
  state.SetBytesProcessed(bytes);
}

BENCHMARK_CAPTURE(BM_Extract, article, std::string("article"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Extract, table, std::string("table"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Extract, search, std::string("search"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Extract, hostile, std::string("hostile"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Extract, deep5k, std::string("deep5k"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Extract, deep50k, std::string("deep50k"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Extract, deepstray, std::string("deepstray"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Extract, titlemarkup, std::string("titlemarkup"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Extract, titleopen, std::string("titleopen"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Extract, attributes, std::string("attributes"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Extract, prefixes, std::string("prefixes"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Extract, all, std::string(""))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
