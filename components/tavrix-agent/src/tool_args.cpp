/*
 * Finds one member of a JSON args object through a shared lookup and checks its type before
 * converting it, so a wrong type comes back as absent instead of throwing out of the conversion.
 */
#include "tool_args.hpp"

namespace tavrix::agent {
namespace {

const base::Json* member(const base::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> text_arg(const base::Json& args, std::string_view key) {
  const base::Json* value = member(args, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string text_arg_or(const base::Json& args, std::string_view key, std::string_view fallback) {
  return text_arg(args, key).value_or(std::string(fallback));
}

std::optional<std::uint64_t> count_arg(const base::Json& args, std::string_view key) {
  const base::Json* value = member(args, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Integers held as signed values end up here: 5 passes and is returned as 5, while -1 reads as
  // absent. The sign test must precede the cast, which would turn -1 into 18446744073709551615.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

bool flag_arg(const base::Json& args, std::string_view key) {
  const base::Json* value = member(args, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace tavrix::agent
