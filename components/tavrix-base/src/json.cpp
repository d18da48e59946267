#include "tavrix/base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "tavrix/base/unicode.hpp"

namespace tavrix::base {
namespace {

// Outside text quoted in an error message is cut to this many scalar values (and made valid).
constexpr std::size_t kQuotedScalars = 100;

std::string bounded(std::string_view text, std::size_t limit = kQuotedScalars) {
  std::string out = sanitize_utf8(take_scalars(text, limit));
  if (out.size() < text.size() && count_scalars(text) > limit) out += "...";
  return out;
}

// A finite double in its shortest round-trip digits: plain decimal with ".0" on whole numbers
// while the decimal point falls within 16 digits (and down to 0.0001), exponent form beyond
// ("1e-7", "3.4028235e38", "1e16"); no "+" and no leading zeros in the exponent.
std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char ch : mantissa) {
    if (ch != '.') digits.push_back(ch);
  }
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // the value is 0.<digits> * 10^kk
  const int k = kk - length;    // the value is <digits> * 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

// ---- writer ----
// nlohmann's own dump writes exponents as "1e-07" / "1e+16", which is not the shortest form,
// so documents are written here; the text rules otherwise match nlohmann's dump with
// error_handler_t::replace.

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t run = pos;
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
      ++run;
    }
    out.append(s.substr(pos, run - pos));
    pos = run;
    if (pos >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b >= 0x80) {
      std::size_t len;
      // An ill-formed unit decodes as U+FFFD, which is what gets written for it.
      if (decode_at(s, pos, len) == 0xFFFD) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s.substr(pos, len));
      }
      pos += len;
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    ++pos;
  }
  out.push_back('"');
}

template <typename T>
void write_integer(std::string& out, T value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void write_break(std::string& out, int indent, int level) {
  if (indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
}

template <typename J>
void write_value(std::string& out, const J& value, int indent, int level) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        write_break(out, indent, level + 1);
        write_string(out, it.key());
        out += indent < 0 ? ":" : ": ";
        write_value(out, it.value(), indent, level + 1);
      }
      write_break(out, indent, level);
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        write_break(out, indent, level + 1);
        write_value(out, element, indent, level + 1);
      }
      write_break(out, indent, level);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string:
      write_string(out, value.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      write_integer(out, value.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      write_integer(out, value.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float: {
      const double v = value.template get<double>();
      out += std::isfinite(v) ? format_float(v) : "null";
      return;
    }
    case nlohmann::json::value_t::binary: {
      // Written as nlohmann does: {"bytes":[...],"subtype":n|null}.
      const auto& bin = value.get_binary();
      out += "{\"bytes\":[";
      for (std::size_t i = 0; i < bin.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_integer(out, static_cast<unsigned>(bin[i]));
      }
      out += "],\"subtype\":";
      if (bin.has_subtype()) {
        write_integer(out, bin.subtype());
      } else {
        out += "null";
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
  }
  out += "null";
}

template <typename J>
std::string dump_with(const J& value, int indent) {
  std::string out;
  write_value(out, value, indent, 0);
  return out;
}

template <typename To, typename From>
To convert(const From& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      To out = To::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        out.emplace(it.key(), convert<To>(it.value()));
      }
      return out;
    }
    case nlohmann::json::value_t::array: {
      To out = To::array();
      for (const auto& element : value) out.push_back(convert<To>(element));
      return out;
    }
    case nlohmann::json::value_t::string:
      return value.template get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return value.template get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.template get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return value.template get<std::uint64_t>();
    case nlohmann::json::value_t::number_float:
      return value.template get<double>();
    case nlohmann::json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return bytes.has_subtype() ? To::binary(bytes, bytes.subtype()) : To::binary(bytes);
    }
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return nullptr;
}

// ---- strict reader ----

// A char iterator that publishes how far the parser has read, so the reader can say where a
// duplicate key or an over-deep value sits (the SAX events carry no position).
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    *cursor_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  const char** cursor_;
};

enum class Duplicates { Reject, LastWins };

// " at line L column C" for the position after the first `consumed` bytes of `text`.
std::string where(std::string_view text, std::size_t consumed) {
  const std::string_view read = text.substr(0, consumed);
  std::size_t line = 1;
  for (char ch : read) line += ch == '\n' ? 1 : 0;
  const std::size_t last_newline = read.rfind('\n');
  const std::size_t column =
      last_newline == std::string_view::npos ? consumed : consumed - last_newline - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Builds the document from SAX events, refusing duplicate keys (when asked) and nesting deeper
// than `max_depth` before anything deeper is read. nlohmann's parser itself is iterative, so
// the depth check is what keeps hostile input from growing the document without bound.
template <typename J>
class Builder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  Builder(std::string_view text, const char** cursor, int max_depth, Duplicates duplicates)
      : text_(text), cursor_(cursor), max_depth_(max_depth), duplicates_(duplicates) {}

  bool null() { return put(J(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(J(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(J(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t& /*text*/) { return put(J(v)) != nullptr; }
  bool string(string_t& v) { return put(J(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return put(J::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t /*size*/) {
    if (!enter()) return false;
    stack_.push_back(put(J::object()));
    if constexpr (kOrderedMap) seen_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    if (duplicates_ == Duplicates::Reject) {
      bool duplicate;
      if constexpr (kOrderedMap) {
        duplicate = !seen_.back().insert(k).second;
      } else {
        duplicate = stack_.back()->contains(k);
      }
      if (duplicate) return fail("duplicate field `" + bounded(k) + "`");
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    if constexpr (kOrderedMap) seen_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) {
    if (!enter()) return false;
    stack_.push_back(put(J::array()));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // what() reads "[json.exception.parse_error.101] parse error at line 1, column 2: ...";
    // the "last read" excerpt in it is outside text, hence the bound.
    std::string_view what = ex.what();
    if (const auto close = what.find("] "); close != std::string_view::npos && what[0] == '[') {
      what.remove_prefix(close + 2);
    }
    if (what.starts_with("parse error")) {
      error_ = "invalid JSON: " + bounded(what, 3 * kQuotedScalars);
      return false;
    }
    return fail("invalid JSON: " + bounded(what, 3 * kQuotedScalars));  // e.g. number overflow
  }

  J& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // The ordered map searches keys linearly: for it, a hash set per open object answers the
  // duplicate checks and new members are appended directly, so large hostile objects stay cheap.
  static constexpr bool kOrderedMap = std::is_same_v<J, OrderedJson>;

  bool enter() {
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      return fail("recursion limit exceeded (more than " + std::to_string(max_depth_) +
                  " nested arrays/objects)");
    }
    return true;
  }

  // Places a value under the open container (or as the root) and returns where it now lives;
  // the element stays put while it is the innermost open container.
  J* put(J&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    J& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    if constexpr (kOrderedMap) {
      if (duplicates_ == Duplicates::Reject) {
        // The key is known to be new: append without the ordered map's linear search.
        auto& members = parent.template get_ref<typename J::object_t&>();
        members.J::object_t::Container::emplace_back(std::move(key_), std::move(value));
        return &members.back().second;
      }
    }
    J& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  bool fail(std::string what) {
    error_ = std::move(what) + where(text_, static_cast<std::size_t>(*cursor_ - text_.data()));
    return false;
  }

  std::string_view text_;
  const char** cursor_;
  int max_depth_;
  Duplicates duplicates_;
  J root_;
  std::vector<J*> stack_;
  std::vector<std::unordered_set<std::string>> seen_;
  std::string key_;
  std::string error_;
};

template <typename J>
Result<J> read_json(std::string_view text, int max_depth, Duplicates duplicates) {
  // nlohmann skips a UTF-8 byte order mark; only JSON white space may stand before the value.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(
        Error(ErrorKind::InvalidInput, "invalid JSON: byte order mark at line 1 column 1"));
  }
  const char* cursor = text.data();
  Builder<J> builder(text, &cursor, max_depth, duplicates);
  bool ok;
  try {
    // The iterators carry the length; the text need not be NUL-terminated.
    // NOLINTBEGIN(bugprone-suspicious-stringview-data-usage)
    ok = J::sax_parse(TrackingIterator(text.data(), &cursor),
                      TrackingIterator(text.data() + text.size(), &cursor), &builder,
                      nlohmann::json::input_format_t::json, /*strict=*/true);
    // NOLINTEND(bugprone-suspicious-stringview-data-usage)
  } catch (const std::exception& ex) {
    return std::unexpected(
        Error(ErrorKind::InvalidInput, std::string("invalid JSON: ") + bounded(ex.what())));
  }
  if (!ok) {
    return std::unexpected(Error(ErrorKind::InvalidInput, builder.error().empty()
                                                              ? std::string("invalid JSON")
                                                              : builder.error()));
  }
  // nlohmann's lexer takes a NUL byte for the end of the input, so a document followed by a NUL
  // and anything at all would pass. A NUL inside a value already failed above; any NUL left is
  // after the value, where only white space may stand.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(
        Error(ErrorKind::InvalidInput, "invalid JSON: trailing characters" + where(text, nul + 1)));
  }
  return std::move(builder.root());
}

// ---- typed getters ----

// The string as a debug literal: quoted, with quotes, backslashes and control characters
// escaped, cut when long.
std::string quote_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : bounded(text)) {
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
  if (!object.is_object()) return std::unexpected(invalid_type(object, "a map"));
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(missing_field(key));
  return &*it;
}

Result<std::string> as_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get_ref<const std::string&>();
}

Result<std::uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return std::unexpected(invalid_value(v, "u64"));
    return static_cast<std::uint64_t>(i);
  }
  return std::unexpected(invalid_type(v, "u64"));
}

}  // namespace

std::string dump_compact(const Json& value) {
  return dump_with(value, -1);
}
std::string dump_compact(const OrderedJson& value) {
  return dump_with(value, -1);
}
std::string dump_pretty(const Json& value, int indent) {
  return dump_with(value, indent);
}
std::string dump_pretty(const OrderedJson& value, int indent) {
  return dump_with(value, indent);
}

double json_float(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  // The float's shortest decimal text, read back as a double, prints as that same text.
  char buf[32];
  const auto written = std::to_chars(buf, buf + sizeof buf, value);
  double widened = static_cast<double>(value);
  std::from_chars(buf, written.ptr, widened);
  return widened;
}

OrderedJson to_ordered(const Json& value) {
  return convert<OrderedJson>(value);
}
Json to_sorted(const OrderedJson& value) {
  return convert<Json>(value);
}

Result<Json> parse_strict(std::string_view text, int max_depth) {
  return read_json<Json>(text, max_depth, Duplicates::Reject);
}

Result<OrderedJson> parse_strict_ordered(std::string_view text, int max_depth) {
  return read_json<OrderedJson>(text, max_depth, Duplicates::Reject);
}

std::optional<Json> parse_lenient(std::string_view text) {
  // Still depth-bounded: later recursive walks (dumping, comparing) must not overflow the stack.
  auto parsed = read_json<Json>(text, kDefaultJsonDepth, Duplicates::LastWins);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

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
  if (!v->is_number()) return std::unexpected(invalid_type(*v, "f64"));
  return v->get<double>();
}

Result<std::optional<std::string>> get_optional_string(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::unexpected(invalid_type(object, "a map"));
  const auto it = object.find(key);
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

Result<std::size_t> read_unit_variant(const Json& value, std::span<const std::string_view> names) {
  const Json* payload = nullptr;
  std::string_view candidate;
  if (value.is_string()) {
    candidate = value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(invalid_value(value, "map with a single key"));
    candidate = value.begin().key();
    payload = &value.begin().value();
  } else {
    return std::unexpected(invalid_type(value, "string or map"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != candidate) continue;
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
