// The sync codec: exact bytes written, what the reader accepts and refuses, and the read limits.
#include <gtest/gtest.h>

#include <string>

#include "tavrix/base/encoding.hpp"
#include "tavrix/connect/sync_codec.hpp"

namespace tavrix::connect {
namespace {

// Compares the codec with CBOR written out by hand as hex, so that a mistake shared by its writer
// and reader does not go unnoticed. Fixtures are strung together from t() items and raw header
// bytes around kSmall, whose fields small_fields() lists in the order the writer uses. The read
// tests decode variations of that one message and expect either the same envelope or a refusal.
// The last test goes the other way, encoding requests of a chosen size to try the read limit.
base::Bytes hex(std::string_view text) {
  return base::hex_decode(text).value();
}

// Hex of a CBOR text item, for building fixtures by hand.
std::string t(std::string_view text) {
  base::Bytes out;
  // The length sits in the header byte itself: "id" becomes 62 6964. That works up to 23 bytes; 24
  // would give 0x78, which announces a separate length byte.
  out.push_back(static_cast<std::uint8_t>(0x60 + text.size()));  // short texts only
  return base::hex_encode(out) + base::hex_encode(base::as_bytes(text));
}

// sent_at holds one letter, so its encoded value is 6173, four hex digits at the very end of the
// fields. The refusal cases count on that when they cut it off.
const P2PMessageEnvelope kSmall{"i", "f", "t", "k", "{}", "", "s"};

// The envelope fields of kSmall in order, as key/value hex pairs.
std::string small_fields() {
  return t("id") + t("i") + t("from_peer") + t("f") + t("to_peer") + t("t") + t("kind") + t("k") +
         t("payload_json") + t("{}") + t("sha256_digest") + t("") + t("sent_at") + t("s");
}

TEST(SyncCodecWrite, ExactRequestAndResponseBytes) {
  // a1 opens a map with one entry and a7 one with seven.
  EXPECT_EQ(base::hex_encode(SyncCodec::encode_request({kSmall})),
            "a1" + t("envelope") + "a7" + small_fields());

  const auto usual = SyncCodec::encode_response({true, std::string(kDeliveredAck)});
  // 1 for the map, 9 and 1 for the accepted key and its value, 12 for the ack_message key, 2 for
  // the header 782a and 42 for the text make 67.
  EXPECT_EQ(usual.size(), 67U);
  EXPECT_EQ(base::hex_encode(usual), "a2" + t("accepted") + "f5" + t("ack_message") + "782a" +
                                         base::hex_encode(base::as_bytes(kDeliveredAck)));
  EXPECT_EQ(base::hex_encode(SyncCodec::encode_response({false, ""})),
            "a2" + t("accepted") + "f4" + t("ack_message") + "60");
}

TEST(SyncCodecWrite, ShortestTextHeaders) {
  // The sizes lie on both sides of each change of header width: 23 still fits the first byte (60 +
  // 17 hex = 77), 24 needs one more byte, 256 two and 65,536 four.
  const std::pair<std::size_t, std::string_view> cases[] = {
      {0, "60"},       {23, "77"},        {24, "7818"},          {255, "78ff"},
      {256, "790100"}, {65535, "79ffff"}, {65536, "7a00010000"},
  };
  const std::string key = base::hex_encode(base::as_bytes("payload_json"));
  for (const auto& [size, header] : cases) {
    auto envelope = kSmall;
    envelope.payload_json.assign(size, 'x');
    const std::string encoded = base::hex_encode(SyncCodec::encode_request({envelope}));
    // The search is for the key's text without its header, so the position right after it is where
    // the value's header starts.
    const auto at = encoded.find(key) + key.size();
    EXPECT_EQ(encoded.substr(at, header.size()), header) << size;
    EXPECT_EQ(SyncCodec::decode_request(hex(encoded))->envelope, envelope) << size;
  }
}

TEST(SyncCodecRead, AcceptsEveryAllowedForm) {
  const std::string fields = small_fields();
  // Empty values are accepted as long as the seven keys are there; the result equals a default
  // envelope.
  const std::string all_empty = t("id") + "60" + t("from_peer") + "60" + t("to_peer") + "60" +
                                t("kind") + "60" + t("payload_json") + "60" + t("sha256_digest") +
                                "60" + t("sent_at") + "60";
  // The same fields, last first, with "i" and "{}" sent as chunked texts.
  const std::string reordered = t("sent_at") + t("s") + t("sha256_digest") + t("") +
                                t("payload_json") + "7f" + t("{") + t("}") + "ff" + t("kind") +
                                t("k") + t("to_peer") + t("t") + t("from_peer") + t("f") + t("id") +
                                "7f" + t("i") + "ff";
  // Each message must decode to kSmall. Map counts include the additions: a8 is the seven fields
  // and one unknown key, a4 the envelope and three unknown ones. Unknown values have to be skipped
  // by their full length, nested or chunked, or the next key would be read from the wrong place.
  // Bytes after the outer map are ignored.
  const std::pair<std::string_view, std::string> cases[] = {
      {"definite", "a1" + t("envelope") + "a7" + fields},
      {"extra envelope key with a number",
       "a1" + t("envelope") + "a8" + fields + t("n") + "1a000f4240"},
      {"extra envelope key with a map",
       "a1" + t("envelope") + "a8" + t("m") + "a1" + t("x") + "9f01ff" + fields},
      {"extra key beside the envelope",
       "a2" + t("version") + "c2420100" + t("envelope") + "a7" + fields},
      {"indefinite maps", "bf" + t("envelope") + "bf" + fields + "ff" + "ff"},
      {"keys in another order, chunked texts", "a1" + t("envelope") + "a7" + reordered},
      {"chunked key", std::string("a17f") + t("enve") + t("lope") + "ff" + "a7" + fields},
      {"trailing bytes", "a1" + t("envelope") + "a7" + fields + "ffff00"},
      {"skipped floats and simple values", "a4" + t("a") + "fb3ff0000000000000" + t("b") + "f6" +
                                               t("c") + "f820" + t("envelope") + "a7" + fields},
      {"skipped chunked byte string",
       "a2" + t("b") + "5f4101420203ff" + t("envelope") + "a7" + fields},
  };
  for (const auto& [name, message] : cases) {
    const auto decoded = SyncCodec::decode_request(hex(message));
    ASSERT_TRUE(decoded) << name << ": " << decoded.error().message();
    EXPECT_EQ(decoded->envelope, kSmall) << name;
  }
  const auto empty = SyncCodec::decode_request(hex("a1" + t("envelope") + "a7" + all_empty));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->envelope, P2PMessageEnvelope{});
}

TEST(SyncCodecRead, RefusesWhatBreaksTheRules) {
  const std::string fields = small_fields();
  const std::string envelope = t("envelope");
  // An unknown member nested `depth` arrays deep: 81 81 ... 00.
  auto deep = [](int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += "81";
    return out + "00";
  };
  // Many cases drop the last four hex digits, the value of sent_at, and put another value behind
  // its key. "Field missing" drops the key too and lowers the count to a6, so the map itself stays
  // well formed. "Cut short" removes one byte, leaving a header that announces a letter that is
  // not there. In the split UTF-8 case c3 and a9 form a valid character together, but each chunk
  // must be valid alone.
  const std::pair<std::string_view, std::string> requests[] = {
      {"empty", ""},
      {"top level is an array", "81" + envelope},
      {"envelope is an array", "a1" + envelope + "87" + fields},
      {"integer key", "a2" + std::string("01") + "00" + envelope + "a7" + fields},
      {"byte string key", "a2" + std::string("4161") + "00" + envelope + "a7" + fields},
      {"byte string value", "a1" + envelope + "a7" + fields.substr(0, fields.size() - 4) + "4173"},
      {"integer value", "a1" + envelope + "a7" + fields.substr(0, fields.size() - 4) + "01"},
      {"invalid UTF-8 value",
       "a1" + envelope + "a7" + fields.substr(0, fields.size() - 4) + "61ff"},
      {"UTF-8 split across chunks",
       "a1" + envelope + "a7" + fields.substr(0, fields.size() - 4) + "7f61c361a9ff"},
      {"byte chunk in a text",
       "a1" + envelope + "a7" + fields.substr(0, fields.size() - 4) + "7f4173ff"},
      {"field missing",
       "a1" + envelope + "a6" + fields.substr(0, fields.size() - 4 - t("sent_at").size())},
      {"field twice", "a1" + envelope + "a8" + fields + t("kind") + t("k")},
      {"envelope twice", "a2" + envelope + "a7" + fields + envelope + "a7" + fields},
      {"no envelope", "a1" + t("other") + "a7" + fields},
      {"cut short", "a1" + envelope + "a7" + fields.substr(0, fields.size() - 2)},
      {"indefinite map not ended", "bf" + envelope + "a7" + fields},
      {"length beyond the data",
       "a1" + envelope + "a7" + fields.substr(0, fields.size() - 4) + "7bffffffffffffffff73"},
      {"huge map count", "bbffffffffffffffff" + envelope + "a7" + fields},
      {"reserved header", "a2" + t("x") + "1c" + envelope + "a7" + fields},
      {"stray break", "a2" + t("x") + "ff" + envelope + "a7" + fields},
      {"unknown member 17 deep", "a2" + t("x") + deep(17) + envelope + "a7" + fields},
  };
  for (const auto& [name, message] : requests) {
    EXPECT_FALSE(SyncCodec::decode_request(hex(message))) << name;
  }
  // The same message with one level less is accepted, which shows that depth alone refused the
  // previous one and that 16 is the last level allowed.
  EXPECT_TRUE(SyncCodec::decode_request(hex("a2" + t("x") + deep(16) + envelope + "a7" + fields)));

  const std::string ack = t("ack_message") + t("ok");
  // accepted must be a CBOR boolean, f4 or f5; values that merely look true are not converted.
  const std::pair<std::string_view, std::string> responses[] = {
      {"accepted as integer 1", "a2" + t("accepted") + "01" + ack},
      {"accepted as null", "a2" + t("accepted") + "f6" + ack},
      {"accepted as text", "a2" + t("accepted") + t("true") + ack},
      {"no ack_message", "a1" + t("accepted") + "f5"},
      {"accepted twice", "a3" + t("accepted") + "f5" + t("accepted") + "f4" + ack},
      {"ack_message not text", "a2" + t("accepted") + "f5" + t("ack_message") + "00"},
  };
  for (const auto& [name, message] : responses) {
    EXPECT_FALSE(SyncCodec::decode_response(hex(message))) << name;
  }
  // The reply may also come with its keys swapped and in a map of open length.
  const auto ok = SyncCodec::decode_response(hex("bf" + ack + t("accepted") + "f4" + "ff"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (DirectPayloadResponse{false, "ok"}));
}

// A request whose encoding is exactly `size` bytes (size well above 65,536).
base::Bytes request_of_size(std::size_t size) {
  auto envelope = kSmall;
  envelope.payload_json.clear();
  // With kSmall and no payload this is 84 bytes, so a size of 100,000 takes 99,912 letters: 84 + 4
  // + 99,912. The payload needs at least 65,536 letters for the 4 to be right.
  const std::size_t base_size = SyncCodec::encode_request({envelope}).size();
  envelope.payload_json.assign(size - base_size - 4, 'p');  // the text header grows to 5 bytes
  return SyncCodec::encode_request({envelope});
}

TEST(SyncCodecRead, LimitCutsTheMessage) {
  // The stream reader hands the decoder at most the limit's bytes.
  auto read_through_limit = [](const base::Bytes& sent, std::uint64_t limit) {
    // The smaller of the two lengths is taken because first() must not reach past the end of a
    // message shorter than the limit.
    return base::ByteView(sent).first(std::min<std::size_t>(sent.size(), limit));
  };
  const SyncCodec codec;
  const auto exact = request_of_size(codec.request_limit);
  // Checks the helper itself; with a wrong size the two decodes would not lie on either side of
  // the limit.
  ASSERT_EQ(exact.size(), SyncCodec::kRequestLimit);
  EXPECT_TRUE(SyncCodec::decode_request(read_through_limit(exact, codec.request_limit)));
  const auto over = request_of_size(codec.request_limit + 1);
  ASSERT_EQ(over.size(), SyncCodec::kRequestLimit + 1);
  // The byte cut off is the last one, the letter of sent_at, so the decoder meets a text shorter
  // than its header says and refuses the message instead of returning a shortened field.
  EXPECT_FALSE(SyncCodec::decode_request(read_through_limit(over, codec.request_limit)));
}

}  // namespace
}  // namespace tavrix::connect
