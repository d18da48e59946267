/*
 * Turns the JSON arguments of a call into typed values, guided by the command's table entry.
 * decode_arguments walks the parameters in order, read_value picks the reader for each kind, and
 * the first failure is wrapped by invalid_args into the rejection text. The resulting CommandArgs
 * is read by position, so the table's parameter order and the indexes used by the command bodies
 * must agree.
 */
#include "command_args.hpp"

#include <utility>

#include "tavrix/core/voice_settings.hpp"

namespace tavrix::desktop {
namespace {

base::Result<ArgValue> read_text(const base::Json& v) {
  if (!v.is_string()) {
    return std::unexpected(
        base::Error(base::ErrorKind::InvalidInput,
                    "invalid type: " + base::describe_json_value(v) + ", expected a string"));
  }
  return v.get<std::string>();
}

base::Result<ArgValue> read_flag(const base::Json& v) {
  if (!v.is_boolean()) {
    return std::unexpected(
        base::Error(base::ErrorKind::InvalidInput,
                    "invalid type: " + base::describe_json_value(v) + ", expected a boolean"));
  }
  return v.get<bool>();
}

// JSON integers may be stored as signed or unsigned; both are accepted when not negative. A
// fraction such as 40.0 is not an integer here and is refused as the wrong type.
base::Result<ArgValue> read_count(const base::Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  // A negative integer is a number of the right kind whose value is out of range.
  const char* what = v.is_number_integer() ? "invalid value: " : "invalid type: ";
  return std::unexpected(base::Error(base::ErrorKind::InvalidInput,
                                     what + base::describe_json_value(v) + ", expected u64"));
}

base::Result<ArgValue> read_value(ParamKind kind, const base::Json& v) {
  switch (kind) {
    case ParamKind::Text:
      return read_text(v);
    case ParamKind::Flag:
      return read_flag(v);
    case ParamKind::Count:
      return read_count(v);
    case ParamKind::Mode:
      return base::read_operating_mode(v);
    case ParamKind::Scope:
      return guard::read_permission_scope(v);
    // Null gives an empty optional, the same value decode_arguments stores for an absent key, so a
    // body can't tell the two apart. Other values must be a priority the agent's reader accepts.
    case ParamKind::Priority: {
      if (v.is_null()) return std::optional<agent::TaskPriority>();
      auto priority = agent::read_task_priority(v);
      if (!priority) return std::unexpected(priority.error());
      return std::optional<agent::TaskPriority>(*priority);
    }
    // The voice reader reports a plain error, which is wrapped so that each kind fails with the
    // same error type.
    case ParamKind::VoiceConfig: {
      auto config = core::read_voice_config(v);
      if (!config)
        return std::unexpected(base::Error(base::ErrorKind::InvalidInput, config.error()));
      return *config;
    }
  }
  // Reached only for a kind without a case above; a new ParamKind needs a reader here and an
  // alternative in ArgValue.
  return std::unexpected(base::Error(base::ErrorKind::InvalidInput, "unknown parameter kind"));
}

std::string invalid_args(const CommandSpec& spec, const ParamSpec& param, std::string_view what) {
  std::string text = "invalid args `";
  text += param.key;
  text += "` for command `";
  text += spec.name;
  text += "`: ";
  text += what;
  return text;
}

}  // namespace

// Like the accessors below, throws std::out_of_range for a position past the end and
// std::bad_variant_access when the stored kind differs. The reference lives as long as this
// CommandArgs.
const std::string& CommandArgs::text(std::size_t i) const {
  return std::get<std::string>(values_.at(i));
}
bool CommandArgs::flag(std::size_t i) const {
  return std::get<bool>(values_.at(i));
}
std::uint64_t CommandArgs::count(std::size_t i) const {
  return std::get<std::uint64_t>(values_.at(i));
}
base::OperatingMode CommandArgs::mode(std::size_t i) const {
  return std::get<base::OperatingMode>(values_.at(i));
}
guard::PermissionScope CommandArgs::scope(std::size_t i) const {
  return std::get<guard::PermissionScope>(values_.at(i));
}
std::optional<agent::TaskPriority> CommandArgs::priority(std::size_t i) const {
  return std::get<std::optional<agent::TaskPriority>>(values_.at(i));
}
const voice::VoiceConfig& CommandArgs::voice_config(std::size_t i) const {
  return std::get<voice::VoiceConfig>(values_.at(i));
}

std::expected<CommandArgs, std::string> decode_arguments(const CommandSpec& spec,
                                                         const base::Json& args) {
  std::vector<ArgValue> values;
  values.reserve(spec.params.size());
  for (const ParamSpec& param : spec.params) {
    // Points into args instead of copying, and stays null for an absent key or when args is not an
    // object.
    const base::Json* value = nullptr;
    if (args.is_object()) {
      const auto it = args.find(param.key);
      if (it != args.end()) value = &*it;
    }
    if (value == nullptr) {
      // Priority is the one kind that may be left out. A placeholder is still stored, because
      // skipping it would shift the positions of the parameters after it.
      if (param.kind == ParamKind::Priority) {
        values.emplace_back(std::optional<agent::TaskPriority>());
        continue;
      }
      return std::unexpected(invalid_args(
          spec, param,
          "command " + std::string(spec.name) + " missing required key " + std::string(param.key)));
    }
    auto read = read_value(param.kind, *value);
    // For list_memories called with a limit of -1 the text becomes "invalid args `limit` for
    // command `list_memories`: invalid value: integer `-1`, expected u64".
    if (!read) return std::unexpected(invalid_args(spec, param, read.error().message()));
    values.push_back(std::move(*read));
  }
  return CommandArgs(std::move(values));
}

}  // namespace tavrix::desktop
