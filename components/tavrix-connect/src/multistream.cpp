/*
 * Writes and reads length-prefixed text messages. The length counts the newline, so "na" becomes
 * 03 6E 61 0A.
 */
#include "multistream.hpp"

#include "protobuf.hpp"

namespace tavrix::connect::multistream {

void append_message(base::Bytes& out, std::string_view text) {
  pb::put_varint(out, text.size() + 1);
  const auto bytes = base::as_bytes(text);
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.push_back('\n');
}

ParseStatus parse_message(base::ByteView data, std::size_t& pos, std::string& text) {
  // Works on a copy, so `pos` stays at the message start unless it is complete and the caller can
  // retry with more data.
  std::size_t at = pos;
  std::uint64_t length = 0;
  // 1,024 needs two varint bytes; a third is already too long.
  switch (pb::read_varint(data, at, length, 2)) {
    case pb::VarintStatus::NeedMore:
      return ParseStatus::NeedMore;
    case pb::VarintStatus::Invalid:
      return ParseStatus::Invalid;
    case pb::VarintStatus::Ok:
      break;
  }
  // Tested before waiting for the body, so an oversized message fails at once; excluding zero
  // keeps `length - 1` from wrapping.
  if (length == 0 || length > kMaxMessage) return ParseStatus::Invalid;
  if (data.size() - at < length) return ParseStatus::NeedMore;
  if (data[at + length - 1] != '\n') return ParseStatus::Invalid;
  text.assign(reinterpret_cast<const char*>(data.data() + at), length - 1);
  pos = at + length;
  return ParseStatus::Ok;
}

}  // namespace tavrix::connect::multistream
