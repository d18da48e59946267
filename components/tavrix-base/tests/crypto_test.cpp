/*
 * Checks the hashing, sealing, randomness and secret-buffer functions, mostly against published
 * vectors and otherwise by comparing two routes to the same result. Each hash test feeds one
 * message through the one-shot, streaming and file forms, so a disagreement points at one of them.
 * The AEAD tests build their own copy of one known vector, which the parameterised tamper cases
 * alter in a single field before opening. Failures are told apart by error kind: malformed lengths
 * give InvalidInput, while failed authentication gives Crypto. Buffers handed to the in-place
 * functions are checked byte for byte, on failure as well as on success.
 */
#include "tavrix/base/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>

#include "tavrix/base/encoding.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::base {
namespace {

// Drops spaces and newlines so that long vectors can be laid out in groups. Other characters, tabs
// included, still reach hex_decode.
Bytes from_hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\n') compact.push_back(c);
  }
  return hex_decode(compact).value();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a test reads it back. Binary mode keeps the bytes as given.
void write_raw(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// FIPS 180-2 appendix B examples and the empty message.
struct ShaCase {
  // Becomes part of the generated test name, so it must be unique in the suite and hold only
  // letters, digits and underscores.
  std::string name;
  std::string message;
  std::string digest;
};

class Sha256Vectors : public ::testing::TestWithParam<ShaCase> {};

TEST_P(Sha256Vectors, OneShotStreamingAndFileAgree) {
  const auto& c = GetParam();
  EXPECT_EQ(sha256_hex(as_bytes(c.message)), c.digest);

  // Uneven pieces cross the 64-byte block boundary at every offset.
  Sha256 hasher;
  // A view into the test parameter, which outlives the test body, so the subspans below stay
  // valid.
  const ByteView all = as_bytes(c.message);
  // The step runs 1, 2, ... 97 and then starts again at 1, because 97 % 97 + 1 is 1. The position
  // must advance by the old step before the step changes. For "abc" the pieces are "a" and "bc",
  // the second one already trimmed by min. An empty message skips the loop, so finish runs without
  // any update.
  for (std::size_t pos = 0, step = 1; pos < all.size(); pos += step, step = step % 97 + 1) {
    hasher.update(all.subspan(pos, std::min(step, all.size() - pos)));
  }
  EXPECT_EQ(hex_encode(hasher.finish()), c.digest);

  tavrix::testing::TempDir dir;
  write_raw(dir / "message", c.message);
  auto from_file = sha256_file(dir / "message");
  ASSERT_TRUE(from_file) << from_file.error().message();
  EXPECT_EQ(hex_encode(*from_file), c.digest);
}

// The lengths exercise the padding. Three bytes fit in one block with their padding; 56 bytes do
// not, since 56 + 1 + 8 is 65, so a second block is needed; 1,000,000 bytes are exactly 15,625
// blocks, so the padding fills a block of its own.
INSTANTIATE_TEST_SUITE_P(
    Fips180, Sha256Vectors,
    ::testing::Values(
        ShaCase{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        ShaCase{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        ShaCase{"bits448", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        ShaCase{"million_a", std::string(1000000, 'a'),
                "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& info) { return info.param.name; });

TEST(Sha256File, HashesFilesLargerThanOneReadBlock) {
  tavrix::testing::TempDir dir;
  // The odd 5 bytes make the last read a short one, whatever power of two is read at a time.
  std::string content(3 * 1024 * 1024 + 5, '\0');
  // The pattern repeats every 251 bytes, which divides no power of two. Neighbouring blocks of
  // such a size therefore differ, and mixing them up would change the digest.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  write_raw(dir / "big", content);
  auto digest = sha256_file(dir / "big");
  ASSERT_TRUE(digest);
  // The one-shot form can serve as the reference because the vectors above pin it to known
  // digests.
  EXPECT_EQ(*digest, sha256(as_bytes(content)));
}

// Callers can tell a path that does not exist from one that exists but cannot be read as a file:
// the first is NotFound, the second Io.
TEST(Sha256File, ReportsMissingFileAndFolder) {
  tavrix::testing::TempDir dir;
  auto missing = sha256_file(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  auto folder = sha256_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ErrorKind::Io);
}

// RFC 8439 section 2.8.2.
struct RfcVector {
  // The fields are default member initialisers, so each RfcVector starts from the published values
  // and a test may alter its own copy freely. The key is 32 bytes long.
  Bytes key = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // Twelve bytes: a 4-byte constant followed by an 8-byte part.
  Bytes nonce = from_hex("07000000 4041424344454647");
  Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  // The ciphertext comes first and has the plaintext's length, 3 * 32 + 18 = 114 bytes; the last
  // row is the 16-byte tag, which makes 130 in all.
  Bytes sealed = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2 a4aded51296e08fea9e2b5a736ee62d6"
      "3dbea45e8ca9671282fafb69da92728b 1a71de0a9e060b2905d6a5b67ecd3b36"
      "92ddbd7f2d778b8c9803aee328091b58 fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b 6116"
      "1ae10b594f09e26a7e902ecbd0600691");
};

TEST(Aead, MatchesRfc8439Vector) {
  const RfcVector v;
  // Catches a typing slip in the split literal before it shows up as a puzzling ciphertext
  // mismatch.
  ASSERT_EQ(v.plaintext.size(), 114u);
  auto sealed = aead_seal(v.key, v.nonce, as_bytes(v.plaintext), v.aad);
  ASSERT_TRUE(sealed) << sealed.error().message();
  // Comparing hex text makes a failure readable.
  EXPECT_EQ(hex_encode(*sealed), hex_encode(v.sealed));

  // Opens the published bytes rather than the result above, so a mistake shared by sealing and
  // opening cannot cancel itself out.
  auto opened = aead_open(v.key, v.nonce, v.sealed, v.aad);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), v.plaintext);
}

// With no text and no additional data there is still something to authenticate: the output is 0 +
// 16 bytes, and opening it succeeds with an empty result instead of an error.
TEST(Aead, EmptyPlaintextIsTheTagAlone) {
  const RfcVector v;
  auto sealed = aead_seal(v.key, v.nonce, {}, {});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), kAeadTagSize);
  auto opened = aead_open(v.key, v.nonce, *sealed, {});
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

// One way of spoiling a valid vector. The function changes one field in place, so a failure to
// detect it names the input that was not authenticated.
struct Tamper {
  std::string name;
  std::function<void(RfcVector&)> apply;
};

class AeadTamper : public ::testing::TestWithParam<Tamper> {};

TEST_P(AeadTamper, FailsWithCryptoAndReleasesNoPlaintext) {
  RfcVector v;
  GetParam().apply(v);

  auto opened = aead_open(v.key, v.nonce, v.sealed, v.aad);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ErrorKind::Crypto);

  // The in-place form writes unauthenticated bytes while decrypting; they must not survive.
  const std::size_t text_size = v.sealed.size() > kAeadTagSize ? v.sealed.size() - kAeadTagSize : 0;
  // The size covers the longest text any case implies: "extended" has 131 - 16 = 115 bytes, while
  // "truncated" has 113 and is raised to 114. Sealed input shorter than the tag counts as 0, since
  // 15 - 16 would wrap around. The 0xAA filling makes the zero check below meaningful: a buffer
  // that was never touched would fail it.
  Bytes out(std::max(text_size, v.plaintext.size()), 0xAA);
  auto into = aead_open_into(v.key, v.nonce, v.sealed, v.aad, out);
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error().kind(), ErrorKind::Crypto);
  // The whole output is expected to be cleared, including bytes beyond the text, and even when the
  // input is too short to hold a tag.
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
}

// Index 40 lies in the 114 ciphertext bytes and back() is the tag's last byte. Removing or adding
// one byte shifts which 16 bytes are taken as the tag. A length of 15 is one less than a tag, the
// largest input that cannot hold one.
INSTANTIATE_TEST_SUITE_P(
    Cases, AeadTamper,
    ::testing::Values(Tamper{"flipped_ciphertext", [](RfcVector& v) { v.sealed[40] ^= 0x01; }},
                      Tamper{"flipped_tag", [](RfcVector& v) { v.sealed.back() ^= 0x80; }},
                      Tamper{"wrong_aad", [](RfcVector& v) { v.aad[0] ^= 0x01; }},
                      Tamper{"missing_aad", [](RfcVector& v) { v.aad.clear(); }},
                      Tamper{"wrong_key", [](RfcVector& v) { v.key[31] ^= 0x01; }},
                      Tamper{"wrong_nonce", [](RfcVector& v) { v.nonce[0] ^= 0x01; }},
                      Tamper{"truncated", [](RfcVector& v) { v.sealed.pop_back(); }},
                      Tamper{"extended", [](RfcVector& v) { v.sealed.push_back(0); }},
                      Tamper{"shorter_than_tag", [](RfcVector& v) { v.sealed.resize(15); }},
                      Tamper{"empty", [](RfcVector& v) { v.sealed.clear(); }}),
    [](const auto& info) { return info.param.name; });

TEST(Aead, RejectsMalformedKeyNonceAndBuffersAsInvalidInput) {
  const RfcVector v;
  // Each length is off by one from what the cipher takes, a 32-byte key and a 12-byte nonce, so a
  // check that is merely approximate would let one through.
  const Bytes short_key(31), long_nonce(13), short_nonce(11);
  const auto plain = as_bytes(v.plaintext);
  // All four calls finish before the loop body first runs, because they fill an initializer list.
  for (auto result :
       {aead_seal(short_key, v.nonce, plain, v.aad), aead_seal(v.key, long_nonce, plain, v.aad),
        aead_open(v.key, short_nonce, v.sealed, v.aad),
        aead_open(short_key, v.nonce, v.sealed, v.aad)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput);
  }
  // One byte short: 114 + 16 - 1 = 129, where the sealed form needs 130.
  Bytes small(plain.size() + kAeadTagSize - 1);
  auto sealed = aead_seal_into(v.key, v.nonce, plain, v.aad, small);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().kind(), ErrorKind::InvalidInput);
}

TEST(Aead, SealIntoAndOpenIntoRoundTripAChunk) {
  const RfcVector v;
  // The extra 3 bytes leave a partial cipher block at the end of the chunk.
  Bytes chunk(1024 * 1024 + 3);
  ASSERT_TRUE(random_bytes(chunk));
  Bytes sealed(chunk.size() + kAeadTagSize);
  ASSERT_TRUE(aead_seal_into(v.key, v.nonce, chunk, v.aad, sealed));
  Bytes opened(chunk.size());
  ASSERT_TRUE(aead_open_into(v.key, v.nonce, sealed, v.aad, opened));
  EXPECT_EQ(opened, chunk);
  // The allocating form must give the same bytes as the one that writes into the caller's buffer.
  EXPECT_EQ(sealed, aead_seal(v.key, v.nonce, chunk, v.aad).value());
}

// The vault seals and opens records inside one buffer.
TEST(Aead, SealsAndOpensInPlace) {
  const RfcVector v;
  for (const std::size_t size : {std::size_t{0}, std::size_t{114}, std::size_t{1024 * 1024 + 3}}) {
    Bytes chunk(size);
    ASSERT_TRUE(random_bytes(chunk));
    // The chunk stays untouched as the reference while the buffer is overwritten.
    Bytes buffer = chunk;
    // Room for the tag has to be added before the span is taken, because resizing may move the
    // storage.
    buffer.resize(size + kAeadTagSize);
    const std::span<std::uint8_t> whole(buffer);
    // The text is the front part of the output range, so input and output start at the same byte
    // and the tag lands just behind.
    ASSERT_TRUE(aead_seal_into(v.key, v.nonce, whole.first(size), v.aad, whole));
    EXPECT_EQ(buffer, aead_seal(v.key, v.nonce, chunk, v.aad).value()) << size;

    // Saved now because opening in place destroys the sealed bytes, which the bad-tag check needs
    // again.
    const Bytes sealed = buffer;
    ASSERT_TRUE(aead_open_into(v.key, v.nonce, whole, v.aad, whole.first(size)));
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), buffer.begin())) << size;

    // A bad tag leaves no plaintext in the buffer either.
    buffer = sealed;
    buffer.back() ^= 0x01;
    ASSERT_FALSE(aead_open_into(v.key, v.nonce, whole, v.aad, whole.first(size)));
    // Looks at the text part alone; the tag bytes behind it are not part of the output. For size 0
    // the range is empty and the check holds trivially.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size),
                            [](std::uint8_t b) { return b == 0; }));
  }
}

// A seal made in two steps, the ciphertext first and the tag later, is byte for byte the
// one-step seal: for empty, partial-block, block-sized and chunk-sized texts, with and without
// additional data, and in place.
TEST(Aead, CipherThenTagEqualsOneStepSeal) {
  const RfcVector v;
  const Bytes no_aad;
  // Sizes 63, 64 and 65 sit around the cipher's 64-byte block.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                                 std::size_t{65}, std::size_t{1024 * 1024 + 3}}) {
    for (const Bytes* aad : {&v.aad, &no_aad}) {
      Bytes chunk(size);
      ASSERT_TRUE(random_bytes(chunk));
      const Bytes expected = aead_seal(v.key, v.nonce, chunk, *aad).value();
      Bytes buffer = chunk;
      // The counter starts at 1 because the AEAD construction spends block 0 on the one-time
      // authentication key. Starting at 0 would give a different ciphertext from the one-step
      // seal.
      ASSERT_TRUE(chacha20_xor(v.key, v.nonce, 1, buffer, buffer));
      // The tag covers the ciphertext, so it can only be computed after the buffer has been
      // encrypted.
      const auto tag = aead_tag(v.key, v.nonce, buffer, *aad);
      ASSERT_TRUE(tag);
      buffer.insert(buffer.end(), tag->begin(), tag->end());
      EXPECT_EQ(buffer, expected) << size << " aad " << aad->size();
    }
  }
  // The output is one byte smaller than the 4-byte input, which must be refused.
  Bytes small(3);
  EXPECT_EQ(chacha20_xor(v.key, v.nonce, 1, Bytes(4), small).error().kind(),
            ErrorKind::InvalidInput);
  EXPECT_EQ(aead_tag(v.key, Bytes(11), small, v.aad).error().kind(), ErrorKind::InvalidInput);
}

TEST(RandomBytes, FillsDistinctBuffers) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two honest 32-byte draws coincide with a chance of 1 in 2^256, so equality means the buffers
  // were not filled independently.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(random_bytes(0).value().empty());
}

TEST(Secrets, SecureZeroAndSecretBytesOwnership) {
  std::array<std::uint8_t, 8> key{1, 2, 3, 4, 5, 6, 7, 8};
  secure_zero(key);
  EXPECT_EQ(key, (std::array<std::uint8_t, 8>{}));

  const Bytes material{9, 8, 7};
  SecretBytes secret(material);
  SecretBytes moved(std::move(secret));
  // Moving must empty the source, so that the secret has a single owner.
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): checking the moved-from state
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_TRUE(std::equal(moved.view().begin(), moved.view().end(), material.begin()));

  // Starts out with 4 bytes so that the move assignment has content to replace; the size of 3
  // afterwards shows that nothing of it remains.
  SecretBytes assigned(4);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.size(), 3u);
  assigned.clear();
  EXPECT_TRUE(assigned.empty());
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  // The values differ where a shortcut would miss it: "other" only in its last byte, and "longer"
  // only by an extra byte after an equal prefix.
  const Bytes a{1, 2, 3}, same{1, 2, 3}, other{1, 2, 4}, longer{1, 2, 3, 4};
  EXPECT_TRUE(constant_time_equal(a, same));
  EXPECT_FALSE(constant_time_equal(a, other));
  EXPECT_FALSE(constant_time_equal(a, longer));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

}  // namespace
}  // namespace tavrix::base
