/*
 * Writes CBOR item heads and text strings, and reads CBOR back from a buffer with strict length
 * checks. Reading starts in read_head(), which splits off an item's type and argument; take() then
 * claims that many payload bytes. Both move the shared position pos_ only forward, and errors pass
 * up to the caller. The skip functions walk over items without keeping them, so a caller can
 * ignore parts it does not need.
 */
#include "cbor.hpp"

#include "tavrix/base/unicode.hpp"

namespace tavrix::connect::cbor {
namespace {

constexpr std::uint8_t kMajorBytes = 2;
constexpr std::uint8_t kMajorText = 3;
constexpr std::uint8_t kMajorArray = 4;
constexpr std::uint8_t kMajorMap = 5;
constexpr std::uint8_t kMajorTag = 6;
constexpr std::uint8_t kMajorSimple = 7;
constexpr std::uint8_t kIndefinite = 31;
constexpr std::uint8_t kBreak = 0xff;

std::unexpected<base::Error> invalid(const char* what) {
  return std::unexpected(base::Error(base::ErrorKind::InvalidInput, what));
}

}  // namespace

// Values below 24 go into the low five bits of the first byte; larger ones set 24 to 27 there and
// follow big-endian in 1, 2, 4 or 8 bytes. Major 3 with value 500 gives 79 01 F4.
void put_header(base::Bytes& out, std::uint8_t major, std::uint64_t value) {
  const auto first = static_cast<std::uint8_t>(major << 5);
  int width = 0;
  if (value < 24) {
    out.push_back(static_cast<std::uint8_t>(first | value));
    return;
  }
  if (value <= 0xff) {
    out.push_back(first | 24);
    width = 1;
  } else if (value <= 0xffff) {
    out.push_back(first | 25);
    width = 2;
  } else if (value <= 0xffffffffULL) {
    out.push_back(first | 26);
    width = 4;
  } else {
    out.push_back(first | 27);
    width = 8;
  }
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_text(base::Bytes& out, std::string_view text) {
  put_header(out, kMajorText, text.size());
  const auto bytes = base::as_bytes(text);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

base::Result<Reader::Head> Reader::read_head() {
  if (pos_ >= data_.size()) return invalid("CBOR item missing");
  const std::uint8_t first = data_[pos_++];
  Head head{static_cast<std::uint8_t>(first >> 5), static_cast<std::uint8_t>(first & 0x1f), 0};
  if (head.info < 24) {
    head.value = head.info;
    return head;
  }
  if (head.info == kIndefinite) {
    // Major 7 with 31 is the break byte. It passes here so that skip_item() can turn down a stray
    // one itself; tags and integers have no indefinite form.
    const bool allowed = head.major == kMajorBytes || head.major == kMajorText ||
                         head.major == kMajorArray || head.major == kMajorMap ||
                         head.major == kMajorSimple;
    if (!allowed) return invalid("CBOR indefinite length where none is allowed");
    return head;
  }
  if (head.info > 27) return invalid("CBOR reserved additional information");
  // Codes 24 to 27 give 1, 2, 4 and 8 bytes; 25, for example, shifts 1 left once.
  const std::size_t width = std::size_t{1} << (head.info - 24);
  if (data_.size() - pos_ < width) return invalid("CBOR header cut short");
  for (std::size_t i = 0; i < width; ++i) head.value = (head.value << 8) | data_[pos_ + i];
  pos_ += width;
  return head;
}

base::Result<base::ByteView> Reader::take(std::uint64_t count) {
  // Compares with the bytes left instead of adding count to pos_, since a 64-bit count from the
  // input could wrap the sum.
  if (count > data_.size() - pos_) return invalid("CBOR length beyond the data");
  const auto view = data_.subspan(pos_, static_cast<std::size_t>(count));
  pos_ += static_cast<std::size_t>(count);
  return view;
}

base::Result<std::optional<std::uint64_t>> Reader::read_map_header() {
  const Head head = TAVRIX_TRY(read_head());
  if (head.major != kMajorMap) return invalid("CBOR map expected");
  if (head.info == kIndefinite) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{head.value};
}

base::Result<bool> Reader::at_break() {
  if (pos_ >= data_.size()) return invalid("CBOR indefinite item not ended");
  // Any other byte is left in place, because it starts the next entry.
  if (data_[pos_] != kBreak) return false;
  ++pos_;
  return true;
}

base::Result<std::string> Reader::read_text() {
  const Head head = TAVRIX_TRY(read_head());
  if (head.major != kMajorText) return invalid("CBOR text string expected");
  auto chunk_text = [](base::ByteView bytes) -> base::Result<std::string_view> {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!base::is_valid_utf8(text)) return invalid("CBOR text is not valid UTF-8");
    return text;
  };
  if (head.info != kIndefinite) {
    const auto bytes = TAVRIX_TRY(take(head.value));
    return std::string(TAVRIX_TRY(chunk_text(bytes)));
  }
  std::string text;
  while (!TAVRIX_TRY(at_break())) {
    const Head chunk = TAVRIX_TRY(read_head());
    // Chunks must be definite strings of the same type; a nested indefinite one is refused. UTF-8
    // is checked for each chunk alone, so a character split across two chunks fails.
    if (chunk.major != kMajorText || chunk.info == kIndefinite) {
      return invalid("CBOR text chunk expected");
    }
    const auto bytes = TAVRIX_TRY(take(chunk.value));
    text += TAVRIX_TRY(chunk_text(bytes));
  }
  return text;
}

base::Result<bool> Reader::read_bool() {
  if (pos_ >= data_.size()) return invalid("CBOR item missing");
  const std::uint8_t byte = data_[pos_];
  if (byte != 0xf4 && byte != 0xf5) return invalid("CBOR true or false expected");
  ++pos_;
  return byte == 0xf5;
}

base::Result<void> Reader::skip(int max_depth) {
  return skip_item(max_depth);
}

// Recurses once per nesting level. Arrays, maps and tags each use up one level, so with depth 1 an
// array of integers passes and an array inside an array fails, even an empty one.
base::Result<void> Reader::skip_item(int depth_left) {
  const Head head = TAVRIX_TRY(read_head());
  const bool indefinite = head.info == kIndefinite;
  switch (head.major) {
    case kMajorBytes:
    case kMajorText:
      if (!indefinite) {
        TAVRIX_TRY(take(head.value));
        return {};
      }
      while (!TAVRIX_TRY(at_break())) {
        const Head chunk = TAVRIX_TRY(read_head());
        if (chunk.major != head.major || chunk.info == kIndefinite) {
          return invalid("CBOR string chunk of the wrong kind");
        }
        TAVRIX_TRY(take(chunk.value));
      }
      return {};
    case kMajorArray:
    case kMajorMap: {
      if (depth_left <= 0) return invalid("CBOR nesting too deep");
      // Map entries are walked key then value in an inner loop, so a huge pair count is not
      // doubled and cannot overflow. A break in place of a value reaches read_head() as major 7
      // and fails.
      const std::uint64_t per_entry = head.major == kMajorMap ? 2 : 1;
      if (indefinite) {
        while (!TAVRIX_TRY(at_break())) {
          for (std::uint64_t i = 0; i < per_entry; ++i) TAVRIX_TRY(skip_item(depth_left - 1));
        }
        return {};
      }
      // Every item takes at least one byte, so a huge count fails when the data runs out.
      for (std::uint64_t n = 0; n < head.value; ++n) {
        for (std::uint64_t i = 0; i < per_entry; ++i) TAVRIX_TRY(skip_item(depth_left - 1));
      }
      return {};
    }
    case kMajorTag:
      if (depth_left <= 0) return invalid("CBOR nesting too deep");
      return skip_item(depth_left - 1);
    case kMajorSimple:
      if (indefinite) return invalid("CBOR break outside an indefinite item");
      // Floats and other simple values are complete here, as read_head() has already consumed the
      // bytes after the first.
      return {};
    default:  // unsigned and negative integers: the head is the whole item
      return {};
  }
}

}  // namespace tavrix::connect::cbor
