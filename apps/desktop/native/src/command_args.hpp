#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command_table.hpp"
#include "tavrix/agent/task_model.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/operating_mode.hpp"
#include "tavrix/guard/permission_scope.hpp"
#include "tavrix/voice/voice_records.hpp"

namespace tavrix::desktop {

// One decoded argument; the alternative follows the parameter's kind.
using ArgValue =
    std::variant<std::string, bool, std::uint64_t, base::OperatingMode, guard::PermissionScope,
                 std::optional<agent::TaskPriority>, voice::VoiceConfig>;

// A command's decoded arguments, one per parameter of its table entry, in the same order.
// The accessors take the parameter's position and expect the kind the table gives it.
class CommandArgs {
 public:
  CommandArgs() = default;
  explicit CommandArgs(std::vector<ArgValue> values) : values_(std::move(values)) {}

  [[nodiscard]] const std::string& text(std::size_t i) const;
  [[nodiscard]] bool flag(std::size_t i) const;
  [[nodiscard]] std::uint64_t count(std::size_t i) const;
  [[nodiscard]] base::OperatingMode mode(std::size_t i) const;
  [[nodiscard]] guard::PermissionScope scope(std::size_t i) const;
  [[nodiscard]] std::optional<agent::TaskPriority> priority(std::size_t i) const;
  [[nodiscard]] const voice::VoiceConfig& voice_config(std::size_t i) const;
  [[nodiscard]] std::size_t size() const { return values_.size(); }

 private:
  std::vector<ArgValue> values_;
};

// Decodes the arguments of `spec` from the call's argument object, parameter by parameter in
// table order. The first missing key or value of the wrong kind decides the rejection text:
//   "invalid args `{key}` for command `{name}`: {what}"
// where {what} is "command {name} missing required key {key}" for an absent key, or the
// reader's message ("invalid type: string \"40\", expected u64", "invalid value: integer `-1`,
// expected u64", "unknown variant ..."). Keys the command does not read are ignored; a
// non-object `args` has no keys. Pure; any thread.
std::expected<CommandArgs, std::string> decode_arguments(const CommandSpec& spec,
                                                         const base::Json& args);

}  // namespace tavrix::desktop
