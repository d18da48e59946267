// The voice settings argument of update_voice_config (JSON from the page). Whatever it accepts
// reads back the same from its object form and from its array form; a refusal is one of the
// reader's message kinds and names no value it did not see.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/core/voice_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = tavrix::core;
  namespace base = tavrix::base;
  auto value = base::parse_strict(tavrix::fuzz::as_text(data, size));
  if (!value) return 0;

  auto config = core::read_voice_config(*value);
  if (!config) {
    const std::string& message = config.error();
    FUZZ_CHECK(message.starts_with("missing field `") || message.starts_with("invalid type: ") ||
                   message.starts_with("invalid value: integer `") ||
                   message.starts_with("invalid length "),
               message);
    return 0;
  }
  const base::Json object = {{"enabled", config->enabled},
                             {"selected_voice", config->selected_voice},
                             {"rate_wpm", config->rate_wpm}};
  const base::Json array = {config->enabled, config->selected_voice, config->rate_wpm};
  for (const base::Json& form : {object, array}) {
    auto again = core::read_voice_config(form);
    FUZZ_CHECK(again.has_value() && *again == *config, base::dump_compact(form));
  }
  return 0;
}
