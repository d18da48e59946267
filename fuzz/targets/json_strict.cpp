// The strict JSON reader. Whatever it accepts, written out and read back, is the same value, in
// the sorted and the ordered reading alike; the nesting limit holds exactly (a document is read
// with a limit equal to its depth and refused with one less); the lenient reader agrees with
// every accepted document.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tavrix/base/json.hpp"

namespace {

using tavrix::base::Json;

// Nested arrays and objects: a scalar is 0, [] is 1, [[]] is 2.
template <typename J>
int depth_of(const J& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base = tavrix::base;
  const std::string_view text = tavrix::fuzz::as_text(data, size);

  auto sorted = base::parse_strict(text);
  auto ordered = base::parse_strict_ordered(text);
  FUZZ_CHECK(sorted.has_value() == ordered.has_value());
  if (!sorted) {
    FUZZ_CHECK(sorted.error().kind() == base::ErrorKind::InvalidInput);
    FUZZ_CHECK(sorted.error().message() == ordered.error().message(), sorted.error().message());
    return 0;
  }
  FUZZ_CHECK(base::to_sorted(*ordered) == *sorted);

  const int depth = depth_of(*sorted);
  FUZZ_CHECK(depth <= base::kDefaultJsonDepth);
  FUZZ_CHECK(base::parse_strict(text, depth).has_value());
  if (depth > 0) FUZZ_CHECK(!base::parse_strict(text, depth - 1).has_value());

  const std::string compact = base::dump_compact(*sorted);
  auto again = base::parse_strict(compact);
  FUZZ_CHECK(again.has_value(), compact);
  FUZZ_CHECK(*again == *sorted, compact);
  FUZZ_CHECK(base::dump_compact(*again) == compact, compact);

  const std::string ordered_text = base::dump_compact(*ordered);
  auto ordered_again = base::parse_strict_ordered(ordered_text);
  FUZZ_CHECK(ordered_again.has_value(), ordered_text);
  FUZZ_CHECK(*ordered_again == *ordered, ordered_text);

  auto pretty = base::parse_strict(base::dump_pretty(*sorted));
  FUZZ_CHECK(pretty.has_value() && *pretty == *sorted);

  auto lenient = base::parse_lenient(text);
  FUZZ_CHECK(lenient.has_value() && *lenient == *sorted);
  return 0;
}
