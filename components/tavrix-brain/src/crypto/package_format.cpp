/*
 * Converts between package structures and their exact bytes or JSON text, and holds the final
 * plaintext check. The header travels as JSON: encode_header() writes it, while parse_header()
 * gathers pointers to the six values, from an object or an array, and from_values() checks their
 * types in one place. For records, chunk_nonce() and build_chunk_aad() derive the inputs that tie
 * a ciphertext to its position, so sealing and opening must both use the same results.
 * finish_package_digest() closes a read by comparing what was decrypted with what the header
 * declares.
 */
#include "package_format.hpp"

#include <fmt/format.h>

#include <limits>

#include "tavrix/base/encoding.hpp"
#include "tavrix/base/json.hpp"

namespace tavrix::brain::detail {
namespace {

using base::Json;

// The order matters: from_values() reads by index, and a header in array form is matched to these
// names by position.
constexpr std::array<std::string_view, 6> kHeaderFields = {
    "model_id", "version", "plaintext_size", "plaintext_sha256", "chunk_size", "created_at"};

// Deeper documents are refused before they are looked at.
constexpr int kHeaderMaxDepth = 128;

CryptoResult<std::string> read_text(const Json& value) {
  if (!value.is_string()) {
    return std::unexpected(ModelCryptoError::json(
        fmt::format("invalid type: {}, expected a string", base::describe_json_value(value))));
  }
  return value.get<std::string>();
}

// A wrong type and an unusable number give different errors. For a u32, 1.5 or "7" is an invalid
// type, while -1 and 4294967296 are integers that do not fit and so are an invalid value.
CryptoResult<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max,
                                          std::string_view type_name) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= max) return v;
  } else if (!value.is_number_integer()) {
    return std::unexpected(ModelCryptoError::json(
        fmt::format("invalid type: {}, expected {}", base::describe_json_value(value), type_name)));
  }
  return std::unexpected(ModelCryptoError::json(
      fmt::format("invalid value: {}, expected {}", base::describe_json_value(value), type_name)));
}

// Fills the header from the six values in field order.
CryptoResult<EncryptedModelHeader> from_values(const std::array<const Json*, 6>& values) {
  EncryptedModelHeader header;
  header.model_id = TAVRIX_TRY(read_text(*values[0]));
  header.version = TAVRIX_TRY(read_text(*values[1]));
  header.plaintext_size =
      TAVRIX_TRY(read_unsigned(*values[2], std::numeric_limits<std::uint64_t>::max(), "u64"));
  header.plaintext_sha256 = TAVRIX_TRY(read_text(*values[3]));
  // The cast cannot lose bits, because read_unsigned() has already limited the value to the u32
  // range.
  header.chunk_size = static_cast<std::uint32_t>(
      TAVRIX_TRY(read_unsigned(*values[4], std::numeric_limits<std::uint32_t>::max(), "u32")));
  header.created_at = TAVRIX_TRY(read_text(*values[5]));
  return header;
}

}  // namespace

ChunkNonce chunk_nonce(const NoncePrefix& prefix, std::uint32_t index) {
  ChunkNonce nonce{};
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  // The index is stored low byte first, so 258 ends the nonce as 02 01 00 00. Under one prefix,
  // each index gives a different nonce.
  put_u32(nonce.data() + prefix.size(), index);
  return nonce;
}

std::string encode_header(const EncryptedModelHeader& header) {
  // The ordered document keeps keys in the order they are inserted, so these assignments fix the
  // order of the text.
  base::OrderedJson doc;
  doc["model_id"] = header.model_id;
  doc["version"] = header.version;
  doc["plaintext_size"] = header.plaintext_size;
  doc["plaintext_sha256"] = header.plaintext_sha256;
  doc["chunk_size"] = header.chunk_size;
  doc["created_at"] = header.created_at;
  return base::dump_compact(doc);
}

CryptoResult<EncryptedModelHeader> parse_header(std::string_view text) {
  auto parsed = base::parse_strict(text, kHeaderMaxDepth);
  if (!parsed) return std::unexpected(ModelCryptoError::json(parsed.error().message()));
  const Json& doc = *parsed;

  // These pointers refer into `parsed`, which stays alive until from_values() has copied the
  // values out.
  std::array<const Json*, 6> values{};
  if (doc.is_object()) {
    // The strict reader has already refused duplicate keys; unknown keys are ignored.
    for (std::size_t i = 0; i < kHeaderFields.size(); ++i) {
      auto it = doc.find(kHeaderFields[i]);
      if (it == doc.end()) {
        return std::unexpected(
            ModelCryptoError::json(fmt::format("missing field `{}`", kHeaderFields[i])));
      }
      values[i] = &*it;
    }
  } else if (doc.is_array()) {
    // An array has no names to look up, so its length must match exactly; an extra element is
    // refused, unlike an unknown key in an object.
    if (doc.size() != kHeaderFields.size()) {
      return std::unexpected(ModelCryptoError::json(fmt::format(
          "invalid length {}, expected struct EncryptedModelHeader with 6 elements", doc.size())));
    }
    for (std::size_t i = 0; i < kHeaderFields.size(); ++i) values[i] = &doc[i];
  } else {
    return std::unexpected(ModelCryptoError::json(fmt::format(
        "invalid type: {}, expected struct EncryptedModelHeader", base::describe_json_value(doc))));
  }
  return from_values(values);
}

bool digest_text_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, by adding 32 ('A' 65 becomes 'a' 97), so the result does not depend
    // on the locale.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

CryptoResult<void> finish_package_digest(base::Sha256& hasher, std::uint64_t total,
                                         const EncryptedModelHeader& header) {
  std::string actual = base::hex_encode(hasher.finish());
  // A wrong size is reported through the digests as well, so the error names the two digests even
  // when the length is what differed.
  if (total != header.plaintext_size || !digest_text_equal(actual, header.plaintext_sha256)) {
    return std::unexpected(
        ModelCryptoError::integrity_mismatch(header.plaintext_sha256, std::move(actual)));
  }
  return {};
}

}  // namespace tavrix::brain::detail

namespace tavrix::brain {

// Layout: magic in bytes 0 to 7, index in 8 to 15, flag in byte 16, digest text from 17 on; a
// digest of 64 characters makes 81 bytes. The text is bound byte for byte, so changing even the
// case of a hex digit in the header makes the records fail to open, although digest_text_equal()
// would accept it.
base::Bytes build_chunk_aad(std::uint64_t chunk_index, std::uint8_t final_flag,
                            std::string_view plaintext_sha256) {
  base::Bytes aad(kPackageMagic.size() + 8 + 1 + plaintext_sha256.size());
  std::copy(kPackageMagic.begin(), kPackageMagic.end(), aad.begin());
  detail::put_u64(aad.data() + 8, chunk_index);
  aad[16] = final_flag;
  std::copy(plaintext_sha256.begin(), plaintext_sha256.end(), aad.begin() + 17);
  return aad;
}

}  // namespace tavrix::brain
