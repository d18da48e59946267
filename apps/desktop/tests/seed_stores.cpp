// Seeds a data folder through the real stores before a page test starts the core:
//   tavrix_page_seed DATA_DIR [--task FILE]... [--trust-rule SCOPE PATTERN RISK]...
// Each task FILE holds one task report as JSON; it is read as a checkpoint body and saved as the
// checkpoint of its task, so the agent restores it at start. A trust rule names its scope and
// risk by their wire names ("p2_p_sync", "consequential").
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/agent/task_json.hpp"
#include "tavrix/agent/tavrix_agent.hpp"
#include "tavrix/base/files.hpp"
#include "tavrix/guard/permission_scope.hpp"
#include "tavrix/guard/tavrix_guard.hpp"
#include "tavrix/memory/tavrix_memory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrix;

int fail(const std::string& text) {
  std::fprintf(stderr, "tavrix_page_seed: %s\n", text.c_str());
  return 1;
}

int seed_task(const memory::TavrixMemory& memory, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read " + file.string());
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto report = agent::read_task_report(text);
  if (!report) return fail(file.string() + ": " + report.error().message());
  auto saved =
      memory.save_task_checkpoint(report->task_id, agent::checkpoint_status_text(report->status),
                                  agent::serialize_task_report(*report));
  if (!saved) return fail(saved.error().message());
  return 0;
}

int seed_rule(const guard::TavrixGuard& store, std::string_view scope_name,
              std::string_view pattern, std::string_view risk_name) {
  auto scope = guard::scope_from_wire(scope_name);
  auto risk = guard::risk_from_wire(risk_name);
  if (!scope || !risk) return fail("unknown scope or risk");
  auto added = store.add_trust_rule(*scope, pattern, *risk);
  if (!added) return fail(added.error().message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty())
    return fail("usage: DATA_DIR [--task FILE]... [--trust-rule SCOPE PATTERN RISK]...");
  const fs::path data_dir{args[0]};
  if (auto made = base::create_dirs(data_dir); !made) return fail(made.error().message());
  auto memory = memory::TavrixMemory::open(data_dir / memory::kMemoryDbFileName,
                                           data_dir / memory::kMemoryKeyFileName);
  if (!memory) return fail(memory.error().message());
  auto store = guard::TavrixGuard::open(data_dir);
  if (!store) return fail(store.error().message());
  for (std::size_t i = 1; i < args.size(); ++i) {
    int status = 0;
    if (args[i] == "--task" && i + 1 < args.size()) {
      status = seed_task(*memory, fs::path(args[i + 1]));
      i += 1;
    } else if (args[i] == "--trust-rule" && i + 3 < args.size()) {
      status = seed_rule(**store, args[i + 1], args[i + 2], args[i + 3]);
      i += 3;
    } else {
      status = fail("unexpected argument " + std::string(args[i]));
    }
    if (status != 0) return status;
  }
  return 0;
}
