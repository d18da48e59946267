/*
 * Writes and reads the protobuf wire format: varints, field keys and length-prefixed bytes. The
 * writers append to a caller's buffer; Reader::next() splits a complete message into fields
 * through read_varint, which also suits streamed input because it tells truncated data from bad
 * data.
 */
#include "protobuf.hpp"

namespace tavrix::connect::pb {

// Emits seven bits at a time, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02.
void put_varint(base::Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// The key holds the number above three bits of wire type, so field 1 gives 0x08.
void put_varint_field(base::Bytes& out, std::uint32_t field, std::uint64_t value) {
  put_varint(out, (static_cast<std::uint64_t>(field) << 3) | 0);
  put_varint(out, value);
}

void put_bytes_field(base::Bytes& out, std::uint32_t field, base::ByteView value) {
  put_varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  put_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// `pos` and `value` change only on Ok, so after NeedMore the caller can retry from the same place
// with more data.
VarintStatus read_varint(base::ByteView data, std::size_t& pos, std::uint64_t& value,
                         std::size_t max_bytes) {
  std::uint64_t result = 0;
  for (std::size_t i = 0;; ++i) {
    if (i >= max_bytes || i >= kMaxVarintBytes) return VarintStatus::Invalid;
    if (pos + i >= data.size()) return VarintStatus::NeedMore;
    const std::uint8_t byte = data[pos + i];
    // Nine bytes carry 63 bits, leaving one for the tenth.
    if (i == 9 && byte > 1) return VarintStatus::Invalid;  // beyond 64 bits
    result |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      pos += i + 1;
      value = result;
      return VarintStatus::Ok;
    }
  }
}

base::Result<std::optional<Field>> Reader::next() {
  if (pos_ >= data_.size()) return std::optional<Field>{};
  auto invalid = [](const char* what) {
    return std::unexpected(base::Error(base::ErrorKind::InvalidInput, what));
  };
  std::uint64_t key = 0;
  // The message is complete, so NeedMore is as much an error here as Invalid.
  if (read_varint(data_, pos_, key) != VarintStatus::Ok) return invalid("bad protobuf field key");
  Field field;
  if ((key >> 3) == 0 || (key >> 3) > 0x1fffffff) return invalid("bad protobuf field number");
  field.number = static_cast<std::uint32_t>(key >> 3);
  switch (key & 7) {
    case 0:
      field.type = WireType::Varint;
      if (read_varint(data_, pos_, field.varint) != VarintStatus::Ok) {
        return invalid("bad protobuf varint");
      }
      break;
    case 1:
    case 5: {
      const std::size_t width = (key & 7) == 1 ? 8 : 4;
      field.type = (key & 7) == 1 ? WireType::Fixed64 : WireType::Fixed32;
      if (data_.size() - pos_ < width) return invalid("truncated protobuf field");
      field.bytes = data_.subspan(pos_, width);
      pos_ += width;
      break;
    }
    case 2: {
      field.type = WireType::Bytes;
      std::uint64_t length = 0;
      if (read_varint(data_, pos_, length) != VarintStatus::Ok) {
        return invalid("bad protobuf length");
      }
      // Compared with the bytes left, because `pos_ + length` could wrap for a huge length.
      if (length > data_.size() - pos_) return invalid("protobuf length beyond the message");
      field.bytes = data_.subspan(pos_, static_cast<std::size_t>(length));
      pos_ += static_cast<std::size_t>(length);
      break;
    }
    default:
      return invalid("unsupported protobuf wire type");
  }
  return std::optional<Field>{field};
}

}  // namespace tavrix::connect::pb
