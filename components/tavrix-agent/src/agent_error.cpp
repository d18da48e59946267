/*
 * Turns an agent error into text: the id of the task it concerns, empty for the kinds that carry
 * none, and a display line with a prefix for its kind.
 */
#include "tavrix/agent/agent_error.hpp"

#include <fmt/format.h>

namespace tavrix::agent {

std::string AgentError::task_id() const {
  // std::get_if yields null unless that alternative is held, so guard and memory errors fall
  // through to the empty id.
  if (const auto* missing = std::get_if<TaskNotFound>(&error_)) return missing->task_id;
  if (const auto* stopped = std::get_if<Interrupted>(&error_)) return stopped->task_id;
  return {};
}

std::string AgentError::message() const {
  switch (kind()) {
    case AgentErrorKind::Guard:
      return fmt::format("Guard security error: {}", std::get<guard::GuardError>(error_).message());
    case AgentErrorKind::Memory:
      return fmt::format("Memory error: {}", std::get<memory::MemoryError>(error_).message());
    case AgentErrorKind::TaskNotFound:
      return fmt::format("Task not found: {}", std::get<TaskNotFound>(error_).task_id);
    case AgentErrorKind::Interrupted:
      return fmt::format("Task interrupted by shutdown: {}", std::get<Interrupted>(error_).task_id);
  }
  return {};
}

}  // namespace tavrix::agent
