#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrix/base/encoding.hpp"
#include "tavrix/base/result.hpp"

namespace tavrix::connect {

// The protocol name of the sync exchange.
inline constexpr std::string_view kSyncProtocol = "/dovra-tavrix/sync/1.0";

// One message between two nodes: seven texts in this order (the order of the encoding and of
// the JSON form). The codec neither checks nor fills them.
struct P2PMessageEnvelope {
  std::string id{};
  std::string from_peer{};
  std::string to_peer{};
  std::string kind{};
  std::string payload_json{};
  std::string sha256_digest{};
  std::string sent_at{};

  friend bool operator==(const P2PMessageEnvelope&, const P2PMessageEnvelope&) = default;
};

struct DirectPayloadRequest {
  P2PMessageEnvelope envelope{};
  friend bool operator==(const DirectPayloadRequest&, const DirectPayloadRequest&) = default;
};

struct DirectPayloadResponse {
  bool accepted = false;
  std::string ack_message{};
  friend bool operator==(const DirectPayloadResponse&, const DirectPayloadResponse&) = default;
};

// The acknowledgement of a delivered envelope.
inline constexpr std::string_view kDeliveredAck = "Received via Noise-encrypted libp2p stream";

// The sync codec: CBOR maps of text keys, written with definite lengths and the shortest
// headers; read leniently (definite or indefinite maps, chunked texts, keys in any order, unknown
// members skipped up to kMaxSkipDepth levels deep, bytes after the map ignored) but strictly on
// what matters (text keys, UTF-8 texts, true/false only, no repeated or missing field). Stateless
// apart from the two read limits; each stream uses its own copy. Decode failures are
// InvalidInput errors, which the exchange reports as I/O failures.
struct SyncCodec {
  static constexpr std::uint64_t kRequestLimit = 1'048'576;
  static constexpr std::uint64_t kResponseLimit = 10'485'760;
  static constexpr int kMaxSkipDepth = 16;

  std::uint64_t request_limit = kRequestLimit;
  std::uint64_t response_limit = kResponseLimit;

  static base::Bytes encode_request(const DirectPayloadRequest& request);
  // The size encode_request would give, without encoding.
  static std::uint64_t encoded_request_size(const DirectPayloadRequest& request);
  static base::Bytes encode_response(const DirectPayloadResponse& response);
  static base::Result<DirectPayloadRequest> decode_request(base::ByteView bytes);
  static base::Result<DirectPayloadResponse> decode_response(base::ByteView bytes);
};

}  // namespace tavrix::connect
