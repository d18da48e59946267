// How long verify_audit_chain takes over long logs. Every status snapshot verifies the whole
// chain, so this bounds the snapshot's cost as the log grows.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tavrix/base/json.hpp"
#include "tavrix/base/sqlite.hpp"
#include "tavrix/base/time.hpp"
#include "tavrix/guard/tavrix_guard.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace {

using tavrix::base::Database;
using tavrix::guard::TavrixGuard;

// The three arrays are read with one shared index, so entry k of each describes the same record:
// index 2 gives email_send, scope email_send, risk Consequential. Keep five entries in each,
// because fill_store picks the index as i % 5.
constexpr const char* kTools[] = {"open_app", "create_document", "email_send", "web_search",
                                  "organize_directory_apply"};
constexpr const char* kScopes[] = {"app_launch", "file_write", "email_send", "web_browse",
                                   "file_write"};
constexpr const char* kRisks[] = {"SafeLocal", "SafeLocal", "Consequential", "ReadOnly",
                                  "Consequential"};

// A guard store holding `rows` chained audit records that look like the agent's step records.
struct FilledStore {
  // Members are destroyed in reverse order, so the guard reference is dropped before the folder
  // object it was opened in.
  tavrix::testing::TempDir dir;
  std::shared_ptr<TavrixGuard> guard;
};

std::unique_ptr<FilledStore> fill_store(std::int64_t rows) {
  auto store = std::make_unique<FilledStore>();
  // The guard is opened first because the insert below needs audit_logs to exist, and nothing in
  // this function creates it.
  store->guard = TavrixGuard::open(store->dir.path()).value();
  // Set-up fast path: one transaction on a second connection, rows chained exactly as
  // record_audit chains them (same stored texts, same public hash function).
  auto db = Database::open(store->dir / TavrixGuard::kStoreFileName).value();
  auto filled = db.transaction([&]() -> tavrix::base::Result<void> {
    auto insert = db.prepare(
                        "INSERT INTO audit_logs (timestamp, module, action, scope, risk, "
                        "outcome, details_json, prev_hash, entry_hash) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
                      .value();
    std::string prev(tavrix::guard::kGenesisHash);
    // Starting a year back keeps the timestamps in the past: 100,000 steps of 1.234567 s span only
    // about 34 hours.
    auto when = tavrix::base::utc_now() - std::chrono::hours(24 * 365);
    for (std::int64_t i = 0; i < rows; ++i) {
      const auto k = static_cast<std::size_t>(i % 5);
      when += std::chrono::microseconds(1234567);
      const std::string timestamp =
          tavrix::base::format_rfc3339(when, tavrix::base::UtcSuffix::PlusZero);
      // The JSON is turned into text once, and that same string is both hashed and stored. The
      // task_id suffix stays twelve digits long for the sizes used here.
      const std::string details = tavrix::base::dump_compact(tavrix::base::Json{
          {"args", {{"path", "~/Documents/report-" + std::to_string(i) + ".md"}}},
          {"step", i % 7},
          {"task_id", "3f1c9a52-8d0e-4b7a-9c61-" + std::to_string(100000000000 + i)}});
      const std::string hash = tavrix::guard::compute_entry_hash(
          timestamp, "tavrix-agent", kTools[k], kScopes[k], kRisks[k], "executed", details, prev);
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      insert.reset();
      insert.bind(1, timestamp)
          .bind(2, "tavrix-agent")
          .bind(3, kTools[k])
          .bind(4, kScopes[k])
          .bind(5, kRisks[k])
          .bind(6, "executed")
          .bind(7, details)
          .bind(8, prev)
          .bind(9, hash);
      if (auto done = insert.run(); !done) return done;
      // The next row must carry this row's hash as its prev_hash; the first row carries
      // kGenesisHash.
      prev = hash;
    }
    return {};
  });
  if (!filled) throw std::runtime_error(filled.error().message());
  return store;
}

FilledStore& store_with(std::int64_t rows) {
  // The library may call a benchmark function several times while choosing an iteration count, so
  // each size is filled once and kept. The unique_ptr keeps returned references valid as the map
  // grows.
  static std::map<std::int64_t, std::unique_ptr<FilledStore>> stores;
  auto& store = stores[rows];
  if (!store) store = fill_store(rows);
  return *store;
}

void BM_VerifyAuditChain(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  FilledStore& store = store_with(rows);
  for (auto _ : state) {
    auto status = store.guard->verify_audit_chain();
    // Comparing the count as well stops a quick check of a shorter chain from passing as a result.
    if (!status || !status->valid || status->count != static_cast<std::uint64_t>(rows)) {
      state.SkipWithError("the filled chain did not verify");
      break;
    }
    benchmark::DoNotOptimize(status);
  }
  state.counters["rows"] = static_cast<double>(rows);
  // The flag multiplies by the iterations and divides by the time: 10,000 rows at 20 ms per
  // iteration reads as 500,000 rows per second.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VerifyAuditChain)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
