/*
 * Reads typed members out of a parsed JSON object and turns a mismatch into an InvalidInput error
 * that describes the value found. A required read goes through member() for the lookup and then
 * converts the value; the optional reads do their own lookup, because absence is no error there.
 * Error texts are built by describe_json_value, which quotes strings through quote_string. Nothing
 * here keeps state between calls, and the JSON passed in is not changed.
 */
#include "tavrix/base/json.hpp"

#include <cstddef>
#include <limits>
#include <string>

#include "json_text.hpp"

namespace tavrix::base {
namespace {

using json_text::bounded;
using json_text::format_float;

// The string as a debug literal: quoted, with quotes, backslashes and control characters
// escaped, cut when long.
std::string quote_string(std::string_view text) {
  std::string out = "\"";
  // Cutting comes before escaping, so an escape sequence is never split, though the result can be
  // longer than the bound.
  for (char ch : bounded(text)) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the `< 0x20` test
    // below; unsigned, they are copied through as they are.
    const auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (b >= 0x10) out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
          out += "}";
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

Error missing_field(std::string_view key) {
  return Error(ErrorKind::InvalidInput, "missing field `" + std::string(key) + "`");
}

// For a value of the wrong JSON kind; invalid_value is for the right kind with unusable content.
// The number 5 read as a boolean gives "invalid type: integer `5`, expected a boolean".
Error invalid_type(const Json& found, std::string_view expected) {
  return Error(ErrorKind::InvalidInput, "invalid type: " + describe_json_value(found) +
                                            ", expected " + std::string(expected));
}

Error invalid_value(const Json& found, std::string_view expected) {
  return Error(ErrorKind::InvalidInput, "invalid value: " + describe_json_value(found) +
                                            ", expected " + std::string(expected));
}

// The member `key` of `object`, or the error that it is missing (or that `object` is no map).
Result<const Json*> member(const Json& object, std::string_view key) {
  // On a non-object, find() just returns end(), which would be reported as a missing field instead
  // of a wrong type.
  if (!object.is_object()) return std::unexpected(invalid_type(object, "a map"));
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(missing_field(key));
  // Points into `object`, so it holds only while that object lives and is not modified.
  return &*it;
}

Result<std::string> as_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get_ref<const std::string&>();
}

Result<std::uint64_t> as_u64(const Json& v) {
  // The unsigned test must come first: is_number_integer() is also true for unsigned values, and
  // those above the int64 maximum would come out negative below.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return std::unexpected(invalid_value(v, "u64"));
    return static_cast<std::uint64_t>(i);
  }
  // Floats end here too, even whole ones such as 5.0.
  return std::unexpected(invalid_type(v, "u64"));
}

}  // namespace

Result<std::string> get_string(const Json& object, std::string_view key) {
  const Json* v = TAVRIX_TRY(member(object, key));
  return as_string(*v);
}

Result<bool> get_bool(const Json& object, std::string_view key) {
  const Json* v = TAVRIX_TRY(member(object, key));
  if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean"));
  return v->get<bool>();
}

Result<std::uint64_t> get_u64(const Json& object, std::string_view key) {
  const Json* v = TAVRIX_TRY(member(object, key));
  return as_u64(*v);
}

Result<std::int64_t> get_i64(const Json& object, std::string_view key) {
  const Json* v = TAVRIX_TRY(member(object, key));
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 is refused, as the cast would turn it
    // negative.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid_value(*v, "i64"));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::unexpected(invalid_type(*v, "i64"));
}

Result<double> get_f64(const Json& object, std::string_view key) {
  const Json* v = TAVRIX_TRY(member(object, key));
  // Integers are accepted as well; beyond 2^53 they may be rounded to the nearest double.
  if (!v->is_number()) return std::unexpected(invalid_type(*v, "f64"));
  return v->get<double>();
}

Result<std::optional<std::string>> get_optional_string(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::unexpected(invalid_type(object, "a map"));
  const auto it = object.find(key);
  // A missing key and an explicit null both give an empty optional, while a present value of
  // another type is still an error.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  return TAVRIX_TRY(as_string(*it));
}

Result<std::optional<std::uint64_t>> get_optional_u64(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::unexpected(invalid_type(object, "a map"));
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::uint64_t>();
  return TAVRIX_TRY(as_u64(*it));
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "string " + quote_string(value.get_ref<const std::string&>());
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_float(value.get<double>()) + "`";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Containers are named by kind only, so their contents never swell the message.
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
  }
  return "null";
}

// Accepts "name" or {"name": null} and returns the index in `names`. With names a and b, "b" and
// {"b": null} both give 1, while {"b": 3} fails with "invalid type: integer `3`, expected unit".
Result<std::size_t> read_unit_variant(const Json& value, std::span<const std::string_view> names) {
  const Json* payload = nullptr;
  // A view into `value`, not a copy.
  std::string_view candidate;
  if (value.is_string()) {
    candidate = value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    // Also refuses the empty map, so begin() below has a member to point at.
    if (value.size() != 1) return std::unexpected(invalid_value(value, "map with a single key"));
    candidate = value.begin().key();
    payload = &value.begin().value();
  } else {
    return std::unexpected(invalid_type(value, "string or map"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != candidate) continue;
    // Checked only once the name matches, so an unknown name is reported as such whatever its
    // payload.
    if (payload != nullptr && !payload->is_null()) {
      return std::unexpected(invalid_type(*payload, "unit"));
    }
    return i;
  }
  std::string expected = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) expected += ", ";
    expected += "`" + std::string(names[i]) + "`";
  }
  return std::unexpected(Error(ErrorKind::InvalidInput, "unknown variant `" + bounded(candidate) +
                                                            "`, expected " + expected));
}

}  // namespace tavrix::base
