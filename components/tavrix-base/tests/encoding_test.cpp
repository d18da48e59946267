/*
 * Checks UUID creation and the Base64, hex and form-URL encoders, with most weight on what the
 * decoders must refuse. Valid Base64 texts are tested in both directions from one table, and a
 * second table lists near misses that must all give InvalidInput. Where one input could have
 * several spellings, the tests fix which are accepted: a single one for Base64, either letter case
 * for hex.
 */
#include "tavrix/base/encoding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tavrix::base {
namespace {

// Copies the text into an owning buffer, so that a decoded result can be compared with it
// directly.
Bytes to_bytes(std::string_view text) {
  const ByteView view = as_bytes(text);
  return Bytes(view.begin(), view.end());
}

TEST(Uuid, IsLowercaseVersion4WithRfcVariantAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string id = new_uuid_v4();
    // The pattern must match the whole string. The fixed 4 is the version digit, and [89ab] are
    // the four hex digits whose top bits are 10, the RFC variant.
    ASSERT_THAT(id, ::testing::MatchesRegex(
                        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(id);
  }
  // The set drops duplicates, so it reaches 500 entries only if no identifier was repeated.
  EXPECT_EQ(seen.size(), 500u);
}

struct Base64Case {
  // Goes from the empty string to six letters, so each of the three possible tail lengths occurs.
  // The last case is chosen for its bits: fb ff bf splits into 62, 63, 62, 63, which is "+/+/".
  std::string plain;
  std::string encoded;
};

class Base64Vectors : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Vectors, EncodesAndDecodes) {
  const auto& c = GetParam();
  EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.encoded);
  auto decoded = base64_decode(c.encoded);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, to_bytes(c.plain));
}

// RFC 4648 section 10, plus bytes that use "+" and "/".
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Vectors,
                         ::testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="},
                                           Base64Case{"fo", "Zm8="}, Base64Case{"foo", "Zm9v"},
                                           Base64Case{"foob", "Zm9vYg=="},
                                           Base64Case{"fooba", "Zm9vYmE="},
                                           Base64Case{"foobar", "Zm9vYmFy"},
                                           Base64Case{"\xfb\xff\xbf", "+/+/"}));

TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // These lengths leave 1, 2, 0 and 1 bytes after the last full group of three. The full 256 is
  // needed as well, since only that length includes the byte 0xff.
  for (std::size_t length : {253u, 254u, 255u, 256u}) {
    const ByteView data(all.data(), length);
    auto decoded = base64_decode(base64_encode(data));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, Bytes(data.begin(), data.end()));
  }
}

class Base64Rejects : public ::testing::TestWithParam<std::string> {};

TEST_P(Base64Rejects, AsInvalidInput) {
  auto decoded = base64_decode(GetParam());
  ASSERT_FALSE(decoded) << "accepted \"" << GetParam() << "\"";
  EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidInput);
}

// "Zh==" and "Zg==" would both yield the byte 'f' if the unused low bits were ignored; refusing
// the first leaves each value one valid spelling. The last case passes its length explicitly,
// because a plain literal would end at the embedded zero byte.
INSTANTIATE_TEST_SUITE_P(Strictness, Base64Rejects,
                         ::testing::Values("Zg",          // missing padding
                                           "Zg=",         // length not a multiple of 4
                                           "Zm9vY",       // length not a multiple of 4
                                           "Z=g=",        // padding inside the group
                                           "Zg==Zg==",    // padding before the end
                                           "Z===",        // three padding characters
                                           "====",        // padding alone
                                           "Zh==",        // non-zero trailing bits after one byte
                                           "Zm9=",        // non-zero trailing bits after two bytes
                                           "Zm\n9",       // white space
                                           " Zm9",        // white space
                                           "Zm-_",        // URL-safe alphabet
                                           "Zm\xc3\xa9",  // non-ASCII
                                           std::string("Zm\0v", 4)));

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  const Bytes data{0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(hex_encode(data), "00017f80abff");
  EXPECT_EQ(hex_encode({}), "");
  // Upper, lower and mixed case all decode to the same bytes, although the encoder writes only
  // lower case.
  for (const char* text : {"00017f80abff", "00017F80ABFF", "00017f80ABff"}) {
    auto decoded = hex_decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, data) << text;
  }
  // "abc" and the two padded texts have an odd length, while "0g" and "0x12" have an even one and
  // must fail on their characters instead.
  for (const char* bad : {"abc", "0g", "0x12", " 12", "12 "}) {
    auto decoded = hex_decode(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidInput);
  }
}

TEST(FormUrlencode, KeepsUnreservedAndEscapesTheRest) {
  // A space becomes "+", so a real "+" has to be escaped or the two would read the same after
  // decoding. The tilde is escaped too, unlike in ordinary URL paths. Non-ASCII text is escaped
  // byte by byte, which turns the two bytes of "é" into two escapes.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"rust async", "rust+async"},
      {"a+b", "a%2Bb"},
      {"~!'()", "%7E%21%27%28%29"},
      {"&=?/#%", "%26%3D%3F%2F%23%25"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {std::string("\0\n", 2), "%00%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tavrix::base
