/*
 * Turns the error held by a CoreError into one line of text, by visiting the stored alternative
 * and putting the name of its area before the error's own message.
 */
#include "tavrix/core/core_error.hpp"

#include <fmt/format.h>

namespace tavrix::core {

namespace {

// std::visit compiles only if each type that error_ can hold is accepted here, so a new kind of
// error needs its own overload.
struct Display {
  std::string operator()(const guard::GuardError& e) const {
    return fmt::format("Guard error: {}", e.message());
  }
  std::string operator()(const memory::MemoryError& e) const {
    return fmt::format("Memory error: {}", e.message());
  }
  std::string operator()(const brain::BrainError& e) const {
    return fmt::format("Brain error: {}", e.message());
  }
  std::string operator()(const ears::EarsError& e) const {
    return fmt::format("Ears error: {}", e.message());
  }
  std::string operator()(const voice::VoiceError& e) const {
    return fmt::format("Voice error: {}", e.message());
  }
  std::string operator()(const hands::HandsError& e) const {
    return fmt::format("Hands error: {}", e.message());
  }
  std::string operator()(const connect::ConnectNodeError& e) const {
    return fmt::format("Connect error: {}", e.message());
  }
  std::string operator()(const agent::AgentError& e) const {
    return fmt::format("Agent error: {}", e.message());
  }
  std::string operator()(const OsError& e) const { return fmt::format("I/O error: {}", e.text); }
};

}  // namespace

// The code is passed in rather than read from errno here, so a caller must save errno before
// another call can change it.
OsError OsError::from_errno(int code) {
  return OsError{base::os_error_text(code)};
}

std::string CoreError::message() const {
  return std::visit(Display{}, error_);
}

}  // namespace tavrix::core
