#pragma once

#include <expected>
#include <string>
#include <variant>

#include "tavrix/agent/agent_error.hpp"
#include "tavrix/base/result.hpp"
#include "tavrix/brain/brain_error.hpp"
#include "tavrix/connect/error.hpp"
#include "tavrix/ears/ears_error.hpp"
#include "tavrix/guard/guard_error.hpp"
#include "tavrix/hands/hands_error.hpp"
#include "tavrix/memory/memory_error.hpp"
#include "tavrix/voice/voice_error.hpp"

namespace tavrix::core {

// The kinds of core failure, in their fixed order: the component whose error is wrapped, or an
// operating-system I/O error of the core's own.
enum class CoreErrorKind { Guard, Memory, Brain, Ears, Voice, Hands, Connect, Agent, Io };

// An operating-system I/O error: "<the system's description> (os error <number>)".
struct OsError {
  std::string text;
  // The description of errno value `code`.
  static OsError from_errno(int code);
};

// The error of every operation of the core. It wraps exactly one component error (or an
// operating-system error); message() is the whole text a failing command rejects with: the
// component's prefix and then the component's own text, e.g. "Memory error: SQLite error: ...".
class CoreError {
 public:
  // Each carried type converts into its own variant, so a component failure passes upward
  // unchanged in one step (TAVRIX_TRY).
  CoreError(guard::GuardError error) : error_(std::move(error)) {}          // NOLINT
  CoreError(memory::MemoryError error) : error_(std::move(error)) {}        // NOLINT
  CoreError(brain::BrainError error) : error_(std::move(error)) {}          // NOLINT
  CoreError(ears::EarsError error) : error_(std::move(error)) {}            // NOLINT
  CoreError(voice::VoiceError error) : error_(std::move(error)) {}          // NOLINT
  CoreError(hands::HandsError error) : error_(std::move(error)) {}          // NOLINT
  CoreError(connect::ConnectNodeError error) : error_(std::move(error)) {}  // NOLINT
  CoreError(agent::AgentError error) : error_(std::move(error)) {}          // NOLINT
  CoreError(OsError error) : error_(std::move(error)) {}                    // NOLINT

  [[nodiscard]] CoreErrorKind kind() const { return static_cast<CoreErrorKind>(error_.index()); }
  // The wrapped error, when it is of type E.
  template <typename E>
  [[nodiscard]] const E* get_if() const {
    return std::get_if<E>(&error_);
  }

  // "Guard error: {}", "Memory error: {}", "Brain error: {}", "Ears error: {}", "Voice error: {}",
  // "Hands error: {}", "Connect error: {}", "Agent error: {}" or "I/O error: {}", the
  // placeholder holding the wrapped error's own text. Never fails.
  [[nodiscard]] std::string message() const;

 private:
  std::variant<guard::GuardError, memory::MemoryError, brain::BrainError, ears::EarsError,
               voice::VoiceError, hands::HandsError, connect::ConnectNodeError, agent::AgentError,
               OsError>
      error_;
};

template <typename T>
using CoreResult = std::expected<T, CoreError>;

}  // namespace tavrix::core
