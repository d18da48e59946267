#include "tavrix/base/json.hpp"

#include <cstddef>
#include <iterator>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "json_text.hpp"

namespace tavrix::base {
namespace {

using json_text::bounded;
using json_text::kQuotedScalars;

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
  } catch (const std::bad_alloc&) {
    // Memory running out says nothing of the input: it must not read as "invalid JSON".
    throw;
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

}  // namespace

Result<Json> parse_strict(std::string_view text, int max_depth) {
  return read_json<Json>(text, max_depth, Duplicates::Reject);
}

Result<OrderedJson> parse_strict_ordered(std::string_view text, int max_depth) {
  return read_json<OrderedJson>(text, max_depth, Duplicates::Reject);
}

std::optional<Json> parse_lenient(std::string_view text) {
  try {
    // Still depth-bounded: later recursive walks (dumping, comparing) must not overflow the
    // stack.
    auto parsed = read_json<Json>(text, kDefaultJsonDepth, Duplicates::LastWins);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace tavrix::base
