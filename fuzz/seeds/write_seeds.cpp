// Writes the seeds that come from the project's own writers into a corpus folder:
//   model_package/  the genuine packages the package target starts from;
//   task_report/    reports planned by the keyword planner and written by the report writer.
// The output is the same on every run. Usage: fuzz_write_seeds <fuzz/corpus folder>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "genuine_packages.hpp"
#include "tavrix/agent/keyword_planner.hpp"
#include "tavrix/agent/task_json.hpp"

namespace {

using namespace std::chrono;
namespace agent = tavrix::agent;

void write_seed(const std::filesystem::path& dir, const std::string& name,
                const std::string& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out << bytes;
  std::printf("%s\n", (dir / name).c_str());
}

std::vector<agent::TaskExecutionReport> sample_reports() {
  const tavrix::base::Timestamp created = sys_days{2024y / May / 1} + 10h;
  std::vector<agent::TaskExecutionReport> reports;

  agent::TaskExecutionReport bare;
  bare.task_id = "8d1f6c1e-2b7a-4c3e-9f0a-5b6c7d8e9f01";
  bare.instruction = "hello";
  bare.planning_source = "keyword planner";
  bare.created_at = created;
  bare.updated_at = created;
  reports.push_back(bare);

  const std::vector<std::string> directives = {
      "send a whatsapp message to Lía saying I'm late",
      "research the history of tea and write a report",
      "organize my downloads folder",
  };
  for (std::size_t i = 0; i < directives.size(); ++i) {
    agent::TaskExecutionReport report = bare;
    report.task_id.back() = static_cast<char>('2' + i);
    report.instruction = directives[i];
    report.operating_mode = tavrix::base::OperatingMode::Online;
    auto steps = agent::deterministic_intent_plan(directives[i], agent::NetworkAccess::Allowed);
    if (steps) report.steps = *steps;
    report.status = agent::TaskStatus::CompletedWithWarnings;
    report.updated_at = created + milliseconds(1234) + nanoseconds(5);
    if (!report.steps.empty()) {
      agent::PlanStep& first = report.steps.front();
      first.status = agent::StepStatus::Completed;
      first.output_summary = "Done — saved";
      first.limitation = "Left open";
      first.artifacts = {"/tmp/report.md"};
      report.artifacts = first.artifacts;
      report.pending_confirmation = agent::PendingConfirmation{
          first.index, first.tool, first.scope, first.risk, "Needs approval", "Lía", "preview"};
    }
    report.priority = agent::TaskPriority::High;
    report.progress_percent = 40;
    report.first_token_ms = 812;
    report.routing_note = "local model";
    reports.push_back(report);
  }
  return reports;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <fuzz/corpus folder>\n", argv[0]);
    return 1;
  }
  const std::filesystem::path corpus = argv[1];

  tavrix::fuzz::ScratchDir scratch("write_seeds");
  for (std::size_t i = 0; i < tavrix::fuzz::genuine_plaintexts().size(); ++i) {
    auto package = tavrix::fuzz::make_genuine_package(scratch.path(), i);
    if (!package) {
      std::fprintf(stderr, "cannot seal package %zu\n", i);
      return 1;
    }
    write_seed(corpus / "model_package", "genuine-" + std::to_string(i) + ".tvm", *package);
  }

  const auto reports = sample_reports();
  for (std::size_t i = 0; i < reports.size(); ++i) {
    write_seed(corpus / "task_report", "report-" + std::to_string(i) + ".json",
               agent::serialize_task_report(reports[i]));
  }
  return 0;
}
