/*
 * Writes Json and OrderedJson trees as text, and rebuilds a tree of one type as the other. Both
 * dump functions reach write_value through dump_with; it recurses over the tree and appends to one
 * output string, sending keys and strings through write_string and finite doubles through
 * format_float. convert walks the tree the same way but builds a new one. Both walks use a stack
 * frame per nesting level, so the depth of the input is limited by the stack. json_float works on
 * a number before it goes into a tree, so that a float later prints with its own short digits.
 */
#include "tavrix/base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <type_traits>

#include "json_text.hpp"

namespace tavrix::base {

namespace json_text {

// Takes the shortest round-trip digits from to_chars in scientific form and then only places the
// decimal point, so no precision is lost here. Zero comes out as "0.0" and negative zero as
// "-0.0".
std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // from_chars rejects a leading "+", so that sign is skipped while a "-" is kept: "e+16" is read
  // from "16", "e-07" from "-07".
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
  // Whole numbers: 1500 has digits "15", kk 4 and k 2, so two zeros are added for "1500.0". 1e16
  // has kk 17 and takes the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2, so it goes after the
    // second one.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has kk -4 and gets four zeros after the point; 0.000001 has kk -5 and takes the
    // exponent form.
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

}  // namespace json_text

namespace {

using json_text::format_float;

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
    // Bytes that need no change are gathered and appended as one run. The scan stops at control
    // characters, quotes, backslashes and non-ASCII bytes; 0x7F is copied as it is.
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

// to_chars writes no terminator, so its end pointer bounds the text. The longest 64-bit values
// take 20 characters, sign included, which fits the buffer.
template <typename T>
void write_integer(std::string& out, T value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// A negative indent means compact output and adds nothing; an indent of 0 still breaks the line
// but adds no spaces. Indent 2 at level 3 gives six spaces.
void write_break(std::string& out, int indent, int level) {
  if (indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
}

// Members come out in the iteration order of J's object type, so the same code serves both tree
// types. `level` is the depth of the line that holds the closing bracket; children are placed at
// level + 1.
template <typename J>
void write_value(std::string& out, const J& value, int indent, int level) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      // Handled first, since the breaks below would otherwise split an empty object over two lines
      // in pretty output.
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
      // JSON has no NaN or infinity, so the texts format_float has for them must not reach a
      // document.
      out += std::isfinite(v) ? format_float(v) : "null";
      return;
    }
    case nlohmann::json::value_t::binary: {
      // Written as nlohmann does: {"bytes":[...],"subtype":n|null}.
      const auto& bin = value.get_binary();
      // Stays on one line without spaces, whatever the indent.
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

// Integers keep their signed or unsigned kind and floats stay floats, so a number prints the same
// after conversion. A discarded value becomes null.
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
      // The subtype is passed on only when set, because an absent one is written as null and not
      // as 0.
      return bytes.has_subtype() ? To::binary(bytes, bytes.subtype()) : To::binary(bytes);
    }
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return nullptr;
}

}  // namespace

std::string dump_compact(const Json& value) {
  return dump_with(value, -1);
}
std::string dump_compact(const OrderedJson& value) {
  return dump_with(value, -1);
}
// A negative indent gives the same text as dump_compact.
std::string dump_pretty(const Json& value, int indent) {
  return dump_with(value, indent);
}
std::string dump_pretty(const OrderedJson& value, int indent) {
  return dump_with(value, indent);
}

// Widening 0.1f directly gives a double that prints as 0.10000000149011612; going through the text
// "0.1" gives the double that prints as 0.1. NaN and infinities pass through and are dumped as
// null.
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

}  // namespace tavrix::base
