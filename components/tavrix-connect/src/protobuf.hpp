#pragma once

// Hand-written protobuf pieces for the few small messages of the link (keys, the Noise
// handshake payload) and the unsigned varints that multistream-select frames use.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tavrix/base/encoding.hpp"
#include "tavrix/base/result.hpp"

namespace tavrix::connect::pb {

// The longest unsigned varint (64 bits).
inline constexpr std::size_t kMaxVarintBytes = 10;

void put_varint(base::Bytes& out, std::uint64_t value);
void put_varint_field(base::Bytes& out, std::uint32_t field, std::uint64_t value);
void put_bytes_field(base::Bytes& out, std::uint32_t field, base::ByteView value);

enum class VarintStatus { Ok, NeedMore, Invalid };
// Reads an unsigned varint at `pos`, advancing it. NeedMore when the data ends inside it,
// Invalid when it is longer than `max_bytes` or overflows 64 bits.
VarintStatus read_varint(base::ByteView data, std::size_t& pos, std::uint64_t& value,
                         std::size_t max_bytes = kMaxVarintBytes);

enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

struct Field {
  std::uint32_t number = 0;
  WireType type = WireType::Varint;
  std::uint64_t varint = 0;  // Varint fields
  base::ByteView bytes{};    // Bytes fields (a view into the message)
};

// Walks the fields of one message without copying. Every length is checked against the bytes
// left; groups and unknown wire types fail with InvalidInput.
class Reader {
 public:
  explicit Reader(base::ByteView data) : data_(data) {}
  // The next field, nullopt at the end of the message.
  base::Result<std::optional<Field>> next();

 private:
  base::ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace tavrix::connect::pb
