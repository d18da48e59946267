/*
 * Checks how the start of an encrypted model package is read, using small files built byte by
 * byte. A Preamble describes one file and is valid by default, so each case changes only what it
 * tests. The test writes the built bytes to a temporary directory, reads the header back, and
 * compares either the fields or the error text. Valid cases therefore have to carry the same field
 * values in whatever JSON form they use.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "brain_test_support.hpp"
#include "tavrix/brain/model_package.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;

// 64 characters, the length of a SHA-256 digest in hex.
const std::string kDigest(64, 'c');
const std::string kHeader =
    R"({"model_id":"m","version":"1.0.0","plaintext_size":5,"plaintext_sha256":")" + kDigest +
    R"(","chunk_size":1048576,"created_at":"2024-05-01T10:00:00+00:00"})";

// The canonical header with an unknown member nested `levels` deep, the header object included.
std::string nested_header(std::size_t levels) {
  // The header object is the first level, so levels - 1 arrays are nested inside it: 128 levels
  // means 127 opening brackets. substr(1) drops the opening brace of the canonical header, because
  // the new text already supplies one.
  return R"({"extra":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "," +
         kHeader.substr(1);
}

// The defaults describe a complete, valid file. Setting length separately from text lets a case
// declare a length that does not match the text.
struct Preamble {
  std::string magic = "TVRX0001";
  std::uint16_t version = 1;
  std::optional<std::uint32_t> length = std::nullopt;  // the text's length unless set
  std::string text = kHeader;
  std::size_t keep = std::string::npos;  // cut the file after this many bytes
};

// The layout is 8 bytes of magic, 2 of version, 4 of length and 8 of nonce prefix, then the text,
// which starts at byte 22. Version and length are written with the low byte first.
base::Bytes build(const Preamble& p) {
  base::Bytes b(p.magic.begin(), p.magic.end());
  b.push_back(static_cast<std::uint8_t>(p.version));
  b.push_back(static_cast<std::uint8_t>(p.version >> 8));
  const std::uint32_t length = p.length.value_or(static_cast<std::uint32_t>(p.text.size()));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(0x10 + i));
  b.insert(b.end(), p.text.begin(), p.text.end());
  // With the default of npos this is never true, so the file is cut only when a case asks for it.
  if (p.keep < b.size()) b.resize(p.keep);
  return b;
}

struct HeaderCase {
  const char* name;
  Preamble preamble;
  const char*
      error;  // nullptr: reads; otherwise the display text, or its start when it ends in '*'
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << c.name;
}

// The limits are tested on both sides: 128 levels read and 129 do not, and a header of 1048576
// bytes, padded with blanks, reads while a declared 1048577 is refused. 4294967296 is 2^32, one
// more than 32 bits can hold. The cut files end in different parts: 5 bytes is inside the magic,
// 18 is four bytes into the nonce prefix, which starts at 14, and 40 is inside the text.
const HeaderCase kCases[] = {
    {"Canonical", {}, nullptr},
    {"AnyKeyOrderUnknownKeysBlanks",
     {.text =
          R"( {"created_at":"t","chunk_size":1048576,"extra":[1,{"a":null}],"plaintext_sha256":")" +
          kDigest + R"(","plaintext_size":5,"version":"1.0.0","model_id":"m"}  )"},
     nullptr},
    {"ArrayForm", {.text = R"(["m","1.0.0",5,")" + kDigest + R"(",1048576,"t"])"}, nullptr},
    {"ShortArray",
     {.text = R"(["m","1.0.0",5,")" + kDigest + R"(",1048576])"},
     "JSON serialization error: invalid length 5, expected struct EncryptedModelHeader with 6 "
     "elements"},
    {"NotAnObject",
     {.text = R"("header")"},
     "JSON serialization error: invalid type: string \"header\", expected struct "
     "EncryptedModelHeader"},
    {"MissingField",
     {.text = R"({"model_id":"m"})"},
     "JSON serialization error: missing field `version`"},
    {"DuplicateField",
     {.text = R"({"model_id":"m","model_id":"n"})"},
     "JSON serialization error:*"},
    {"NegativeSize", {.text = R"(["m","1.0.0",-1,"d",1048576,"t"])"}, "JSON serialization error:*"},
    {"FractionalSize",
     {.text = R"(["m","1.0.0",1.5,"d",1048576,"t"])"},
     "JSON serialization error:*"},
    {"ChunkSizeAbove32Bits",
     {.text = R"(["m","1.0.0",5,"d",4294967296,"t"])"},
     "JSON serialization error:*"},
    {"NumberForText", {.text = R"([7,"1.0.0",5,"d",1048576,"t"])"}, "JSON serialization error:*"},
    {"Nesting128LevelsReads", {.text = nested_header(128)}, nullptr},
    {"Nesting129LevelsRefused", {.text = nested_header(129)}, "JSON serialization error:*"},
    {"TrailingValue", {.text = kHeader + " {}"}, "JSON serialization error:*"},
    {"BadMagic",
     {.magic = "TVRX0002"},
     "Invalid encrypted container header: Not a TVRX0001 container"},
    {"BadVersion",
     {.version = 2},
     "Invalid encrypted container header: Unsupported TVRX version 2"},
    {"HeaderLengthOnePassesLengthCheck", {.text = "{"}, "JSON serialization error:*"},
    {"HeaderLengthZero",
     {.length = 0},
     "Invalid encrypted container header: Invalid header length"},
    {"HeaderLengthAboveOneMiB",
     {.length = 1048577},
     "Invalid encrypted container header: Invalid header length"},
    {"HeaderLengthOneMiB", {.text = kHeader + std::string(1048576 - kHeader.size(), ' ')}, nullptr},
    {"FileEndsInMagic", {.keep = 5}, "I/O error: failed to fill whole buffer"},
    {"FileEndsInNoncePrefix", {.keep = 18}, "I/O error: failed to fill whole buffer"},
    {"FileEndsInHeader", {.keep = 40}, "I/O error: failed to fill whole buffer"},
};

class PackageHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PackageHeader, ReadsOrRefuses) {
  const HeaderCase& c = GetParam();
  tavrix::testing::TempDir dir;
  const base::Bytes bytes = build(c.preamble);
  testing::write_bytes(dir / "p.tvm", bytes);

  auto head = read_encrypted_header(dir / "p.tvm");
  if (c.error == nullptr) {
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->header.model_id, "m");
    EXPECT_EQ(head->header.plaintext_size, 5U);
    EXPECT_EQ(head->header.plaintext_sha256, kDigest);
    EXPECT_EQ(head->header.chunk_size, 1048576U);
    // The file ends right after the header text, so the offset where the data would start equals
    // the file size.
    EXPECT_EQ(head->data_offset, bytes.size());
    // These are the bytes 0x10 + i that build() writes between the length and the text.
    EXPECT_EQ(head->nonce_prefix, (NoncePrefix{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));
    return;
  }
  ASSERT_FALSE(head);
  const std::string expected = c.error;
  // The star marks cases where only the start of the message is fixed, and it is removed before
  // comparing. Other messages must match in full.
  if (expected.ends_with('*')) {
    EXPECT_TRUE(head.error().message().starts_with(expected.substr(0, expected.size() - 1)))
        << head.error().message();
  } else {
    EXPECT_EQ(head.error().message(), expected);
  }
}

// GoogleTest needs these names to be unique and made of letters, digits and underscores, so a new
// case must follow that too.
INSTANTIATE_TEST_SUITE_P(Cases, PackageHeader, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PackageHeaderFile, MissingPackageIsAnIoError) {
  tavrix::testing::TempDir dir;
  auto head = read_encrypted_header(dir / "absent.tvm");
  ASSERT_FALSE(head);
  // Only the kind is compared here, not the message text.
  EXPECT_EQ(head.error().kind(), ModelCryptoErrorKind::Io);
}

}  // namespace
}  // namespace tavrix::brain
