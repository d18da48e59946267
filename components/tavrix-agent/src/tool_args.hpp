#pragma once

// Lenient readers of a plan step's args: a member that is missing, or not of the type asked
// for, reads as absent. Args that are not an object have no members.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/base/json.hpp"

namespace tavrix::agent {

// The string under `key` (the empty string counts as present), else nullopt.
std::optional<std::string> text_arg(const base::Json& args, std::string_view key);

// The string under `key` (the empty string counts as present), else the fallback.
std::string text_arg_or(const base::Json& args, std::string_view key, std::string_view fallback);

// The integer under `key` when it is a JSON integer of 0 or more (3.0 and "10" are not), else
// nullopt.
std::optional<std::uint64_t> count_arg(const base::Json& args, std::string_view key);

// True only for the JSON value true under `key` ("true" and 1 are not).
bool flag_arg(const base::Json& args, std::string_view key);

}  // namespace tavrix::agent
