/*
 * Gives the core's tests a private configuration, ways to build the core or an AppState from it,
 * and direct views of what was stored. The builders read the fixture's config_ when called, so a
 * test changes it beforehand.
 */
#include "core_test_support.hpp"

#include <sys/stat.h>

#include "tavrix/standins/llama_server.hpp"

namespace tavrix::core::testing {

CoreConfig test_config(const std::filesystem::path& root) {
  CoreConfig config;
  config.data_dir = root / "data";
  config.binaries_dir = root / "binaries";
  config.models_dir = root / "models";
  config.output_dir = root / "output";
  config.runtime_port = standins::free_loopback_port();
  config.test_seam =
      CoreTestSeam{.catalog = {},
                   .web_search_endpoint = "http://127.0.0.1:9",
                   .voice_program = std::filesystem::path(TAVRIX_STANDINS_DIR) / "espeak-ng",
                   .ears_options = {}};
  return config;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  // lstat describes a symbolic link itself, not its target. A missing file yields 0, the same as a
  // file without permissions.
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::shared_ptr<TavrixCore> CoreTest::build() {
  auto built = TavrixCore::init_runtime_state(config_);
  // On failure the test is marked failed but continues, and the caller receives null.
  EXPECT_TRUE(built) << built.error().message();
  return built ? *built : nullptr;
}

std::unique_ptr<AppState> CoreTest::app_state() {
  // discover captures the fixture, so the AppState must not outlive it; the counter is shared and
  // has no such limit.
  return std::make_unique<AppState>(
      AppStateOptions{.discover = [this] { return config_; },
                      .spawn = [count = boot_tasks_](const std::function<void()>&) { ++*count; }});
}

base::Database CoreTest::guard_db() const {
  return base::Database::open(config_.data_dir / "tavrix_guard.sqlite").value();
}

base::Database CoreTest::memory_db() const {
  return base::Database::open(config_.data_dir / "tavrix_memory.sqlite").value();
}

std::vector<std::string> CoreTest::audit_rows() const {
  base::Database db = guard_db();
  auto select = db.prepare(
      "SELECT module || '|' || action || '|' || details_json FROM audit_logs ORDER BY id");
  std::vector<std::string> rows;
  while (select && select->step().value_or(false)) rows.push_back(select->column_text(0));
  return rows;
}

}  // namespace tavrix::core::testing
