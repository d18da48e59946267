/*
 * Checks that CoreError can hold any of the listed component errors, or an operating system error,
 * without losing information. One table compares the kind and the full message of each wrapped
 * error. A second test takes the original error back out through its type.
 */
#include "tavrix/core/core_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tavrix::core {
namespace {

TEST(CoreErrorTest, EachVariantPrefixesItsComponentsOwnText) {
  struct Case {
    // The table initialises this member straight from component errors, so CoreError needs
    // implicit conversions from them. It must also be copyable, since the vector copies its cases
    // out of an initializer list.
    CoreError error;
    CoreErrorKind kind;
    std::string text;
  };
  // Prefixes stack while the kind names the outermost error only: a MemoryError inside an
  // AgentError reads "Agent error: Memory error: ..." and has kind Agent, not Memory. The errno
  // cases also depend on the platform's numbers and wording, such as 21 for EISDIR.
  const std::vector<Case> cases = {
      {guard::GuardError::database("unable to open database file"), CoreErrorKind::Guard,
       "Guard error: Database error: unable to open database file"},
      {memory::MemoryError::sensitive_blocked(), CoreErrorKind::Memory,
       "Memory error: Blocked storing sensitive secret/payment/password content in memory"},
      {brain::BrainError::model_not_found("dovra-x"), CoreErrorKind::Brain,
       "Brain error: Model not found: dovra-x"},
      {ears::EarsError::speech_recognition_failed("boom"), CoreErrorKind::Ears,
       "Ears error: Speech recognition failed: boom"},
      {voice::VoiceError::io("program not found: /x"), CoreErrorKind::Voice,
       "Voice error: I/O error: program not found: /x"},
      {hands::HandsError::invalid_path("empty"), CoreErrorKind::Hands,
       "Hands error: Invalid path or argument: empty"},
      {connect::ConnectNodeError::p2p_disabled(), CoreErrorKind::Connect,
       "Connect error: P2P disabled unless OperatingMode is P2P"},
      {connect::ConnectNodeError::io(EISDIR), CoreErrorKind::Connect,
       "Connect error: I/O error: Is a directory (os error 21)"},
      {agent::AgentError::task_not_found("t-1"), CoreErrorKind::Agent,
       "Agent error: Task not found: t-1"},
      {agent::AgentError(memory::MemoryError::crypto()), CoreErrorKind::Agent,
       "Agent error: Memory error: Encryption/Decryption failure"},
      {agent::AgentError(guard::GuardError::io("denied")), CoreErrorKind::Agent,
       "Agent error: Guard security error: I/O error: denied"},
      {OsError::from_errno(EACCES), CoreErrorKind::Io,
       "I/O error: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
  }
}

TEST(CoreErrorTest, KeepsTheWrappedErrorForCallersThatLookInside) {
  const CoreError error = hands::HandsError::io("Permission denied");
  // Stops the test on null, because the next line dereferences the pointer.
  ASSERT_NE(error.get_if<hands::HandsError>(), nullptr);
  EXPECT_EQ(error.get_if<hands::HandsError>()->detail(), "Permission denied");
  // Asking for a type that is not held gives a null pointer.
  EXPECT_EQ(error.get_if<guard::GuardError>(), nullptr);
}

}  // namespace
}  // namespace tavrix::core
