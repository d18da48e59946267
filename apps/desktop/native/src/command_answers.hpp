#pragma once

// Helpers the command bodies share to write their answers.

#include <string>
#include <utility>

#include "dispatcher.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/core/core_error.hpp"

namespace tavrix::desktop {

inline CommandAnswer answer(const base::OrderedJson& value) {
  return base::dump_compact(value);
}
inline CommandAnswer answer(const base::Json& value) {
  return base::dump_compact(value);
}

// An array of the records' JSON forms, in the given order.
template <typename Range, typename Writer>
base::OrderedJson json_array(const Range& records, Writer write) {
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& record : records) out.push_back(write(record));
  return out;
}

// The rejection of a component error wrapped in the core error: "Memory error: ...", etc.
template <typename ComponentError>
std::unexpected<std::string> core_rejection(ComponentError error) {
  return std::unexpected(core::CoreError(std::move(error)).message());
}

// The rejection with the component error's own text, unwrapped.
template <typename ComponentError>
std::unexpected<std::string> own_rejection(const ComponentError& error) {
  return std::unexpected(error.message());
}

// Runs `operation` (a component call returning std::expected) and answers `write(value)`, or
// rejects with the core error's text.
template <typename Result, typename Writer>
CommandAnswer answer_or_core_error(Result result, Writer write) {
  if (!result) return core_rejection(std::move(result.error()));
  return answer(write(*result));
}

}  // namespace tavrix::desktop
