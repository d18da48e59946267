// The reader of the inference server's plain chat replies. It never throws and gives the same
// answer twice; it reads exactly the bodies the lenient JSON reader takes; the text it returns
// is trimmed; and the fields it read, written back as a canonical reply, read back the same.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/base/unicode.hpp"
#include "tavrix/brain/chat.hpp"

namespace {

using tavrix::base::Json;

bool finite(const std::optional<double>& value) {
  return !value || std::isfinite(*value);
}

std::string canonical(const tavrix::brain::ChatCompletionFields& fields) {
  Json reply{{"choices", Json::array({Json{{"message", Json{{"content", fields.text}}}}})}};
  if (fields.completion_tokens) reply["usage"]["completion_tokens"] = *fields.completion_tokens;
  if (fields.predicted_per_second) {
    reply["timings"]["predicted_per_second"] = *fields.predicted_per_second;
  }
  if (fields.prompt_per_second) reply["timings"]["prompt_per_second"] = *fields.prompt_per_second;
  return tavrix::base::dump_compact(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace brain = tavrix::brain;
  const std::string_view body = tavrix::fuzz::as_text(data, size);

  const auto fields = brain::read_chat_completion(body);
  FUZZ_CHECK(fields == brain::read_chat_completion(body));
  FUZZ_CHECK(fields.has_value() == tavrix::base::parse_lenient(body).has_value());
  if (!fields) return 0;
  FUZZ_CHECK(tavrix::base::trim(fields->text).size() == fields->text.size(), fields->text);

  if (finite(fields->predicted_per_second) && finite(fields->prompt_per_second)) {
    const std::string written = canonical(*fields);
    FUZZ_CHECK(brain::read_chat_completion(written) == fields, written);
  }
  return 0;
}
