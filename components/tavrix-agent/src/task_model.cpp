/*
 * Maps the task, step and priority enumerations to their JSON names and back. Writing indexes a
 * name table by the enumerator's value; reading searches the same table and takes the enumerator
 * at that position from a parallel array. Tables, arrays and enumerator values must therefore keep
 * one order, or a name would read back as another value.
 */
#include "tavrix/agent/task_model.hpp"

#include <cstddef>

namespace tavrix::agent {
namespace {

// Indexed by the enumerations' values.
constexpr std::array<std::string_view, 8> kTaskStatusNames = {"planned",
                                                              "running",
                                                              "awaiting_confirmation",
                                                              "completed",
                                                              "completed_with_warnings",
                                                              "rejected",
                                                              "cancelled",
                                                              "failed"};
constexpr std::array<std::string_view, 6> kStepStatusNames = {
    "pending", "completed", "awaiting_confirmation", "recovered", "failed", "skipped"};
constexpr std::array<std::string_view, 3> kTaskPriorityNames = {"high", "normal", "low"};

// The shared N makes tables of different lengths a compile error, but a different order goes
// unnoticed. "normal" is found at 1 and gives the second priority; an unknown name gives nullopt.
template <typename Enum, std::size_t N>
std::optional<Enum> lookup(const std::array<std::string_view, N>& names,
                           const std::array<Enum, N>& values, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return values[i];
  }
  return std::nullopt;
}

}  // namespace

// at() throws for a value outside the table instead of reading past its end.
std::string_view task_status_name(TaskStatus status) {
  return kTaskStatusNames.at(static_cast<std::size_t>(status));
}

std::string_view step_status_name(StepStatus status) {
  return kStepStatusNames.at(static_cast<std::size_t>(status));
}

std::string_view task_priority_name(TaskPriority priority) {
  return kTaskPriorityNames.at(static_cast<std::size_t>(priority));
}

std::optional<TaskStatus> task_status_from_name(std::string_view name) {
  return lookup(kTaskStatusNames, kAllTaskStatuses, name);
}

std::optional<StepStatus> step_status_from_name(std::string_view name) {
  return lookup(kStepStatusNames, kAllStepStatuses, name);
}

std::optional<TaskPriority> task_priority_from_name(std::string_view name) {
  return lookup(kTaskPriorityNames, kAllTaskPriorities, name);
}

// The index is a position in the name table, so it also fits the equally long array of values.
base::Result<TaskPriority> read_task_priority(const base::Json& value) {
  const std::size_t index = TAVRIX_TRY(base::read_unit_variant(value, kTaskPriorityNames));
  return kAllTaskPriorities[index];
}

}  // namespace tavrix::agent
