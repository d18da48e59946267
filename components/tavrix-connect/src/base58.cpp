/*
 * Converts bytes to Base58 text and back by treating them as one big number and changing its base
 * step by step. Both directions keep the number least significant digit first, so a growing carry
 * is simply appended, and reverse it for output. Leading zero bytes would vanish from a number, so
 * each is written as a '1' and restored from it.
 */
#include "tavrix/connect/base58.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tavrix::connect {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Real digit values run from 0 to 57, so this marker cannot clash with one.
constexpr std::uint8_t kNotInAlphabet = 0xff;

constexpr std::array<std::uint8_t, 128> make_index() {
  std::array<std::uint8_t, 128> index{};
  index.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    index[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return index;
}
constexpr auto kIndex = make_index();

}  // namespace

std::string base58_encode(base::ByteView data) {
  const std::size_t zeros = static_cast<std::size_t>(
      std::find_if(data.begin(), data.end(), [](std::uint8_t b) { return b != 0; }) - data.begin());
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<std::uint8_t> digits;
  digits.reserve(data.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < data.size(); ++i) {
    unsigned carry = data[i];
    // Multiplies the number so far by 256 and adds the new byte: for 01 00, digit 1 becomes 256,
    // kept as 24 with 4 carried, which reads "5R".
    for (auto& digit : digits) {
      carry += static_cast<unsigned>(digit) << 8;
      digit = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::optional<base::Bytes> base58_decode(std::string_view text) {
  // Decoding time grows with the square of the length, so the cap bounds it.
  if (text.empty() || text.size() > kMaxBase58Text) return std::nullopt;
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Bytes, least significant first.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size());
  for (std::size_t i = ones; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The range test comes first because kIndex covers only codes 0 to 127.
    if (c >= kIndex.size() || kIndex[c] == kNotInAlphabet) return std::nullopt;
    unsigned carry = kIndex[c];
    for (auto& byte : bytes) {
      carry += static_cast<unsigned>(byte) * 58;
      byte = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  base::Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace tavrix::connect
