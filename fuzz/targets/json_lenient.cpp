// The lenient JSON reader (model output, web pages). It never throws; whatever it accepts is
// nested at most the default limit deep, written out it reads back as the same value (strictly,
// since the writer leaves no repeated key), and a second reading gives the same answer.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tavrix/base/json.hpp"

namespace {

int depth_of(const tavrix::base::Json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base = tavrix::base;
  const std::string_view text = tavrix::fuzz::as_text(data, size);

  const auto value = base::parse_lenient(text);
  FUZZ_CHECK(value == base::parse_lenient(text));
  if (!value) {
    // Whatever the strict reader takes, the lenient one takes too.
    FUZZ_CHECK(!base::parse_strict(text).has_value());
    return 0;
  }
  FUZZ_CHECK(depth_of(*value) <= base::kDefaultJsonDepth);

  const std::string compact = base::dump_compact(*value);
  auto again = base::parse_strict(compact);
  FUZZ_CHECK(again.has_value(), compact);
  FUZZ_CHECK(*again == *value, compact);
  return 0;
}
