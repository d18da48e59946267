/*
 * Converts direct payload requests and responses to and from CBOR maps with text keys. A request
 * is a one-entry map whose "envelope" value is a map of seven texts; a response holds a bool and a
 * text. Encoding writes the fields in a fixed order, while decoding goes through read_map, which
 * takes them in any order and skips unknown keys. kEnvelopeKeys and envelope_fields are paired by
 * index, so they must change together.
 */
#include "tavrix/connect/sync_codec.hpp"

#include <array>
#include <functional>
#include <span>

#include "cbor.hpp"

namespace tavrix::connect {
namespace {

constexpr std::uint8_t kMajorMap = 5;

std::unexpected<base::Error> invalid(const char* what) {
  return std::unexpected(base::Error(base::ErrorKind::InvalidInput, what));
}

constexpr std::array<std::string_view, 7> kEnvelopeKeys = {
    "id", "from_peer", "to_peer", "kind", "payload_json", "sha256_digest", "sent_at"};

// The envelope's fields in their order (const or not).
template <typename Envelope>
auto envelope_fields(Envelope& e) {
  return std::array{&e.id,           &e.from_peer,     &e.to_peer, &e.kind,
                    &e.payload_json, &e.sha256_digest, &e.sent_at};
}

// Reads one map whose keys are texts: a key in `keys` has its value read by `read_value` (with
// its index); any other key has its value skipped. A repeated or missing known key fails.
base::Result<void> read_map(cbor::Reader& reader, std::span<const std::string_view> keys,
                            const std::function<base::Result<void>(std::size_t)>& read_value) {
  // An empty count means a map of indefinite length, which ends at a break marker instead of after
  // a known number of entries.
  const auto count = TAVRIX_TRY(reader.read_map_header());
  // One flag per known key, so `keys` may hold at most eight.
  std::array<bool, 8> seen{};
  std::uint64_t read = 0;
  while (true) {
    if (count ? read == *count : TAVRIX_TRY(reader.at_break())) break;
    ++read;
    const std::string key = TAVRIX_TRY(reader.read_text());
    std::size_t index = 0;
    while (index < keys.size() && keys[index] != key) ++index;
    if (index == keys.size()) {
      // Unknown keys are tolerated, but the nesting of their values is bounded by kMaxSkipDepth.
      TAVRIX_TRY(reader.skip(SyncCodec::kMaxSkipDepth));
      continue;
    }
    if (seen[index]) return invalid("repeated field");
    seen[index] = true;
    TAVRIX_TRY(read_value(index));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!seen[i]) return invalid("missing field");
  }
  return {};
}

// The encoded size of a text item: its header and its bytes.
std::uint64_t text_item_size(std::size_t length) {
  const std::uint64_t header = length < 24               ? 1
                               : length <= 0xff          ? 2
                               : length <= 0xffff        ? 3
                               : length <= 0xffffffffULL ? 5
                                                         : 9;
  return header + length;
}

}  // namespace

// Computes the exact length of encode_request's output without building it, so both must follow
// the same layout. With seven empty values it is 11 for the outer part, 61 for the keys and 7 for
// the values: 79 bytes.
std::uint64_t SyncCodec::encoded_request_size(const DirectPayloadRequest& request) {
  const auto fields = envelope_fields(request.envelope);
  std::uint64_t size = 1 + text_item_size(8) + 1;  // the two map headers and "envelope"
  for (std::size_t i = 0; i < fields.size(); ++i) {
    size += text_item_size(kEnvelopeKeys[i].size()) + text_item_size(fields[i]->size());
  }
  return size;
}

base::Bytes SyncCodec::encode_request(const DirectPayloadRequest& request) {
  const auto fields = envelope_fields(request.envelope);
  // An upper bound that spares the buffer from growing: 16 covers the 11 bytes of the outer part,
  // and 18 covers two text headers of at most 9 bytes per field.
  std::size_t size = 16;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    size += kEnvelopeKeys[i].size() + fields[i]->size() + 18;
  }
  base::Bytes out;
  out.reserve(size);
  cbor::put_header(out, kMajorMap, 1);
  cbor::put_text(out, "envelope");
  cbor::put_header(out, kMajorMap, fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    cbor::put_text(out, kEnvelopeKeys[i]);
    cbor::put_text(out, *fields[i]);
  }
  return out;
}

base::Bytes SyncCodec::encode_response(const DirectPayloadResponse& response) {
  base::Bytes out;
  // 32 is 23 bytes of fixed content plus the longest header, 9 bytes, for the message text.
  out.reserve(32 + response.ack_message.size());
  cbor::put_header(out, kMajorMap, 2);
  cbor::put_text(out, "accepted");
  // CBOR encodes true as 0xf5 and false as 0xf4.
  out.push_back(response.accepted ? 0xf5 : 0xf4);
  cbor::put_text(out, "ack_message");
  cbor::put_text(out, response.ack_message);
  return out;
}

base::Result<DirectPayloadRequest> SyncCodec::decode_request(base::ByteView bytes) {
  cbor::Reader reader(bytes);
  DirectPayloadRequest request;
  constexpr std::array<std::string_view, 1> kKeys = {"envelope"};
  // The outer map has a single known key, so its index is ignored. The inner read_map continues on
  // the same reader and fills the envelope through the field pointers.
  TAVRIX_TRY(read_map(reader, kKeys, [&](std::size_t) -> base::Result<void> {
    const auto fields = envelope_fields(request.envelope);
    return read_map(reader, kEnvelopeKeys, [&](std::size_t index) -> base::Result<void> {
      *fields[index] = TAVRIX_TRY(reader.read_text());
      return {};
    });
  }));
  return request;
}

base::Result<DirectPayloadResponse> SyncCodec::decode_response(base::ByteView bytes) {
  cbor::Reader reader(bytes);
  DirectPayloadResponse response;
  constexpr std::array<std::string_view, 2> kKeys = {"accepted", "ack_message"};
  TAVRIX_TRY(read_map(reader, kKeys, [&](std::size_t index) -> base::Result<void> {
    // The index follows kKeys: 0 is "accepted", 1 is "ack_message". Both must be present, or
    // read_map fails.
    if (index == 0) {
      response.accepted = TAVRIX_TRY(reader.read_bool());
    } else {
      response.ack_message = TAVRIX_TRY(reader.read_text());
    }
    return {};
  }));
  return response;
}

}  // namespace tavrix::connect
