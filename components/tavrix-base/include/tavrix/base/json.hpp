#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "tavrix/base/result.hpp"

namespace tavrix::base {

// Free-form JSON: objects keep their keys in ascending byte order (audit details, step args,
// legal notices, exports).
using Json = nlohmann::json;
// Records: objects keep their keys in insertion order, i.e. the record's declaration order.
using OrderedJson = nlohmann::ordered_json;

// The depth the strict reader allows by default: 127 nested arrays/objects read, the 128th fails.
inline constexpr int kDefaultJsonDepth = 127;

// Compact text: no blanks, non-ASCII written as UTF-8, control characters below 32 escaped
// (\b \t \n \f \r, else \u00xx in lowercase hex), each ill-formed UTF-8 sequence replaced by
// U+FFFD (never throws), NaN and infinities written as null. Doubles are written in their
// shortest round-trip digits: "0.7", "1.0", "1e-7", "3.4028235e38" (exponent form below 1e-5
// and from 1e16 up).
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
// The same rules, indented by `indent` blanks per level.
std::string dump_pretty(const Json& value, int indent = 2);
std::string dump_pretty(const OrderedJson& value, int indent = 2);

// The double to store in a JSON document so that a 32-bit float is written in its own shortest
// form (0.7f -> 0.7, never 0.699999988079071). Non-finite values stay non-finite and are
// written as null.
double json_float(float value);
// The float widened to double precision, for callers that ask for the widened form
// (0.7f -> 0.699999988079071).
inline double json_float_widened(float value) {
  return static_cast<double>(value);
}

// An optional written as its value or null; a 32-bit float in its own shortest form.
template <typename T>
OrderedJson json_optional(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, float>) {
    return OrderedJson(json_float(*value));
  } else {
    return OrderedJson(*value);
  }
}

// Converts a free-form value (sorted keys) into an ordered document, keeping the sorted order,
// so it can be nested inside a record.
OrderedJson to_ordered(const Json& value);
// Converts an ordered value into a free-form one (keys re-sorted by byte order).
Json to_sorted(const OrderedJson& value);

// Strict reader for input that must be exact. Fails (ErrorKind::InvalidInput) on syntax errors,
// invalid UTF-8, duplicate object keys at any depth, nesting deeper than `max_depth`
// arrays/objects (checked before going deeper, so hostile input cannot exhaust memory or
// stack), and anything but JSON white space (space, tab, line feed, carriage return; no byte
// order mark) around the one value. The message says what was wrong and where, e.g.
// "duplicate field `a` at line 1 column 10", "recursion limit exceeded (...) at line 1 column
// 128", "invalid JSON: parse error at line 1, column 3: ..."; outside text in it is bounded.
// Memory running out is no fault of the input: it is thrown (std::bad_alloc), as by any
// allocation.
Result<Json> parse_strict(std::string_view text, int max_depth = kDefaultJsonDepth);
Result<OrderedJson> parse_strict_ordered(std::string_view text, int max_depth = kDefaultJsonDepth);

// Lenient reader for tolerant inputs (model output, web pages): plain syntax check, last
// duplicate key wins; still refuses nesting deeper than kDefaultJsonDepth. Never throws.
std::optional<Json> parse_lenient(std::string_view text);

// Exact-type member access for strict records. Each fails (InvalidInput) with
// "missing field `key`" when the member is absent, "invalid type: <found>, expected <what>"
// when its JSON type is not exactly the one asked for (<what> is "a string", "a boolean", "u64",
// "i64" or "f64"; a non-object `object` gives "expected a map"), or "invalid value: integer
// `-3`, expected u64" when an integer does not fit the asked width or sign.
Result<std::string> get_string(const Json& object, std::string_view key);
Result<bool> get_bool(const Json& object, std::string_view key);
Result<std::uint64_t> get_u64(const Json& object, std::string_view key);
Result<std::int64_t> get_i64(const Json& object, std::string_view key);
// A number (integer or float) as double.
Result<double> get_f64(const Json& object, std::string_view key);
// Optional members: absent or null read as nullopt, any other type is an error.
Result<std::optional<std::string>> get_optional_string(const Json& object, std::string_view key);
Result<std::optional<std::uint64_t>> get_optional_u64(const Json& object, std::string_view key);

// Describes a JSON value the way type errors name it: "string \"x\"", "integer `3`",
// "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe_json_value(const Json& value);

// Reads a value of a plain enumeration from a command argument and returns the index of its
// name in `names`. Accepted: a JSON string, or an object with exactly one key whose value is
// null, matching one of `names` byte for byte. Fails (InvalidInput) with
// "invalid value: map, expected map with a single key" for an object of zero or several keys,
// "invalid type: <found>, expected string or map" for any other JSON type,
// "invalid type: <found>, expected unit" when the one key carries a value other than null, and
// "unknown variant `<candidate>`, expected one of `a`, `b`, ..." when nothing matches (a long
// candidate is cut). `names` holds at least three names.
Result<std::size_t> read_unit_variant(const Json& value, std::span<const std::string_view> names);

}  // namespace tavrix::base
