// Speed of the keyword planner and of the task report's JSON form.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "tavrix/agent/keyword_planner.hpp"
#include "tavrix/agent/plan_steps.hpp"
#include "tavrix/agent/task_json.hpp"

namespace {

using namespace tavrix::agent;

// Appends whole pieces until the text holds at least `bytes` bytes, so a multi-byte UTF-8
// character is never cut. The result can run over: for 1024 bytes, the 12-byte "plain words " goes
// in 86 times and gives 1032. `piece` must not be empty, or the loop never ends.
std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

void BM_PlanShortDirective(benchmark::State& state) {
  const std::string text = "Send a WhatsApp message to John that I will be late";
  for (auto _ : state) {
    // Keeps the plan observable, so the compiler cannot drop the call being timed.
    benchmark::DoNotOptimize(deterministic_intent_plan(text, NetworkAccess::Allowed));
  }
}
BENCHMARK(BM_PlanShortDirective);

// A long directive that reaches the WhatsApp rule, in ASCII and in non-ASCII text.
void BM_PlanLongDirective(benchmark::State& state, std::string_view piece) {
  const std::string text = "WhatsApp message " +
                           repeated(piece, static_cast<std::size_t>(state.range(0))) + " that done";
  for (auto _ : state) {
    benchmark::DoNotOptimize(deterministic_intent_plan(text, NetworkAccess::Allowed));
  }
  // Counts the real text, not the requested size: for ascii at 1024 that is 17 + 1032 + 10 = 1059
  // bytes a pass.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_PlanLongDirective, ascii, "plain words ")->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK_CAPTURE(BM_PlanLongDirective, greek_cyrillic, "Σοφία Дмитрий ")
    ->Arg(1 << 10)
    ->Arg(1 << 16);
// "İ" takes two bytes in UTF-8 but three in its full Unicode lowercase form, so lowercasing can
// change this text's length.
BENCHMARK_CAPTURE(BM_PlanLongDirective, dotted_capital_i, "İstanbul ")->Arg(1 << 10)->Arg(1 << 16);

TaskExecutionReport sample_report(int steps) {
  TaskExecutionReport report;
  report.task_id = "8d1f6c1e-2b7a-4c3e-9f0a-5b6c7d8e9f01";
  report.instruction = "Compare industrial supplier prices and write a report";
  report.planning_source = "keyword planner";
  // A fixed time instead of the clock's, so both time fields are the same in every run.
  report.created_at = tavrix::base::Timestamp{} + std::chrono::hours(480000);
  report.updated_at = report.created_at + std::chrono::milliseconds(1234);
  for (int i = 0; i < steps; ++i) {
    PlanStep step = build_plan_step(static_cast<std::uint64_t>(i), "web_search",
                                    "Research online sources for 'steel pipe suppliers'",
                                    tavrix::base::Json{{"query", "steel pipe suppliers"},
                                                       {"max_results", 8},
                                                       {"filters", {"price", "region"}}});
    step.output_summary = "Found 8 results from 5 sources";
    step.artifacts = {"/home/user/Documents/report.md"};
    report.steps.push_back(std::move(step));
  }
  return report;
}

// The argument is the number of steps; the report is built before the loop, outside the timing.
void BM_SerializeReport(benchmark::State& state) {
  const TaskExecutionReport report = sample_report(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(serialize_task_report(report));
}
BENCHMARK(BM_SerializeReport)->Arg(3)->Arg(30);

void BM_ReadReport(benchmark::State& state) {
  // The input is the serializer's own output, so a change to the JSON form changes this
  // benchmark's input too.
  const std::string text = serialize_task_report(sample_report(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(read_task_report(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadReport)->Arg(3)->Arg(30);

}  // namespace
