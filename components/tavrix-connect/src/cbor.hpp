#pragma once

// The small CBOR subset the sync codec writes, and a bounded reader for what it accepts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/base/encoding.hpp"
#include "tavrix/base/result.hpp"

namespace tavrix::connect::cbor {

// A header of `major` type with `value`, in its shortest form.
void put_header(base::Bytes& out, std::uint8_t major, std::uint64_t value);
void put_text(base::Bytes& out, std::string_view text);

// Reads items from a buffer. Every claimed length is checked against the bytes that are really
// there before anything is copied; a failure leaves the reader unusable.
class Reader {
 public:
  explicit Reader(base::ByteView data) : data_(data) {}

  // Opens a map: its pair count, or nullopt for an indefinite map (ended by at_break()).
  base::Result<std::optional<std::uint64_t>> read_map_header();
  // For indefinite maps: consumes the break byte when it is next.
  base::Result<bool> at_break();
  // A text string, definite or chunked; each chunk must be valid UTF-8.
  base::Result<std::string> read_text();
  // The simple values false/true (0xF4/0xF5) only.
  base::Result<bool> read_bool();
  // Skips one item of any kind, nested at most `max_depth` levels.
  base::Result<void> skip(int max_depth);

 private:
  struct Head {
    std::uint8_t major = 0;
    std::uint8_t info = 0;
    std::uint64_t value = 0;  // the argument; unused when info == 31
  };
  base::Result<Head> read_head();
  base::Result<base::ByteView> take(std::uint64_t count);
  base::Result<void> skip_item(int depth_left);

  base::ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace tavrix::connect::cbor
