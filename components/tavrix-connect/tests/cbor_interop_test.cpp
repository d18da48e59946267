// js-libp2p's CBOR library (cborg) reads the requests we write to the same fields.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tavrix/base/encoding.hpp"
#include "tavrix/base/process.hpp"
#include "tavrix/connect/sync_codec.hpp"

namespace tavrix::connect {
namespace {

// Passes the bytes to the Node script as hex on its stdin, so zero bytes and invalid text survive
// the way, and parses the JSON it prints.
nlohmann::json decode_with_cborg(const base::Bytes& bytes) {
  base::SystemProcessRunner runner;
  base::ProcessSpec spec{.program = "/usr/bin/node",
                         .args = {std::string(TAVRIX_CONNECT_JS_DIR) + "/cbor_decode.mjs"},
                         .stdin_text = base::hex_encode(bytes),
                         .timeout = std::chrono::seconds(60)};
  auto result = runner.run(spec);
  EXPECT_TRUE(result && result->success()) << (result ? result->stderr_text : "not started");
  return nlohmann::json::parse(result->stdout_text);
}

TEST(CborInterop, CborgReadsOurRequests) {
  // Chosen around CBOR's length forms: 23 is the last length held in the first byte, 24 and 255
  // take one more byte, 256 takes two and 70000 takes four. The others cover escaped quotes,
  // umlauts, a four-byte emoji and seven empty strings.
  const P2PMessageEnvelope envelopes[] = {
      {"4b9a0c7e-1d2f-4a3b-9c8d-7e6f5a4b3c2d",
       "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV", "12D3KooWA", "sync_note",
       R"({"note":"Grüße \"dich\"\n","timestamp":"2024-05-01T10:00:00+00:00"})",
       std::string(64, 'a'), "2024-05-01T10:00:00.123+00:00"},
      {"", "", "", "", "", "", ""},
      {std::string(23, 'a'), std::string(24, 'b'), std::string(255, 'c'), std::string(256, 'd'),
       std::string(70000, 'e'), "\xf0\x9f\x98\x80", "z"},
  };
  for (const auto& envelope : envelopes) {
    const auto json = decode_with_cborg(SyncCodec::encode_request({envelope}));
    const auto& e = json.at("envelope");
    // The count catches an extra field, which the lookups by name below would miss.
    EXPECT_EQ(e.size(), 7U);
    EXPECT_EQ(e.at("id"), envelope.id);
    EXPECT_EQ(e.at("from_peer"), envelope.from_peer);
    EXPECT_EQ(e.at("to_peer"), envelope.to_peer);
    EXPECT_EQ(e.at("kind"), envelope.kind);
    EXPECT_EQ(e.at("payload_json"), envelope.payload_json);
    EXPECT_EQ(e.at("sha256_digest"), envelope.sha256_digest);
    EXPECT_EQ(e.at("sent_at"), envelope.sent_at);
  }
  // Compared as a whole object, so a missing, renamed or additional field fails the test.
  const auto response = decode_with_cborg(SyncCodec::encode_response({true, "ok"}));
  EXPECT_EQ(response, (nlohmann::json{{"accepted", true}, {"ack_message", "ok"}}));
}

}  // namespace
}  // namespace tavrix::connect
