#pragma once

#include <expected>
#include <string>
#include <variant>

#include "tavrix/guard/guard_error.hpp"
#include "tavrix/memory/memory_error.hpp"

namespace tavrix::agent {

// The kinds of agent failure, in their fixed order.
enum class AgentErrorKind {
  Guard,         // the guard store failed while judging or auditing a step
  Memory,        // the memory store failed
  TaskNotFound,  // no task has the id asked for
  Interrupted,   // the application is stopping: the task was left unfinished for a restart
};

// The agent's error. message() is "Guard security error: {}", "Memory error: {}" (the wrapped
// error's own text), "Task not found: {}" or "Task interrupted by shutdown: {}" (the task id);
// the core shows it behind "Agent error: ".
class AgentError {
 public:
  // Implicit, so that a store failure passes upward in one step (TAVRIX_TRY).
  AgentError(guard::GuardError error)  // NOLINT(google-explicit-constructor)
      : error_(std::move(error)) {}
  AgentError(memory::MemoryError error)  // NOLINT(google-explicit-constructor)
      : error_(std::move(error)) {}
  static AgentError task_not_found(std::string task_id) {
    return AgentError(TaskNotFound{std::move(task_id)});
  }
  static AgentError interrupted(std::string task_id) {
    return AgentError(Interrupted{std::move(task_id)});
  }

  [[nodiscard]] AgentErrorKind kind() const { return static_cast<AgentErrorKind>(error_.index()); }
  // The wrapped store error, when it is of that kind.
  [[nodiscard]] const guard::GuardError* guard_error() const {
    return std::get_if<guard::GuardError>(&error_);
  }
  [[nodiscard]] const memory::MemoryError* memory_error() const {
    return std::get_if<memory::MemoryError>(&error_);
  }
  // The task id of TaskNotFound and Interrupted; empty otherwise.
  [[nodiscard]] std::string task_id() const;

  [[nodiscard]] std::string message() const;

 private:
  struct TaskNotFound {
    std::string task_id;
  };
  struct Interrupted {
    std::string task_id;
  };
  explicit AgentError(TaskNotFound missing) : error_(std::move(missing)) {}
  explicit AgentError(Interrupted stopped) : error_(std::move(stopped)) {}

  std::variant<guard::GuardError, memory::MemoryError, TaskNotFound, Interrupted> error_;
};

template <typename T>
using AgentResult = std::expected<T, AgentError>;

}  // namespace tavrix::agent
