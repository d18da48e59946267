// Every way a package can be damaged or forged must fail with its own error, in verify-only mode
// and when decrypting to a file alike, and must leave no output file behind.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>

#include "brain_test_support.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/json.hpp"
#include "tavrix/brain/model_package.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;
using testing::kMiB;
using Kind = ModelCryptoErrorKind;
using Layout = testing::PackageLayout;

constexpr std::size_t kPlainSize = 2 * kMiB + 5;  // three records

// A case pairs one damage with the error it must give. The name also becomes the test's suffix, so
// it has to be unique and made of letters, digits or underscores.
struct TamperCase {
  const char* name;
  // Gets a copy of the good package and the layout of the undamaged one. The offsets do not follow
  // the edits, so a step that moves bytes leaves later offsets stale.
  std::function<void(base::Bytes&, const Layout&)> mutate;
  Kind kind;
  // Null skips the check of the text; the kind is compared in either case.
  const char* message = nullptr;  // expected display text, when it matters
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const TamperCase& c, std::ostream* os) {
  *os << c.name;
}

// XOR with 1 changes any byte value, so the damage can't turn out to be a no-op. An offset past
// the end throws from at().
void flip(base::Bytes& b, std::size_t offset) {
  b.at(offset) ^= 0x01;
}

// Writes the low byte first, in place, so the size stays the same: 1048577 (0x00100001) becomes 01
// 00 10 00.
void set_u32(base::Bytes& b, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(offset + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

// Copies a whole record, from its length field through its tag. It has to be a copy, as callers
// overwrite the same range afterwards.
base::Bytes record_bytes(const base::Bytes& b, const Layout::Record& r) {
  return {b.begin() + static_cast<long>(r.offset), b.begin() + static_cast<long>(r.end())};
}

// Rewrites one header field and fixes the header length.
std::function<void(base::Bytes&, const Layout&)> edit_header(
    std::function<void(base::Json&)> edit) {
  // A header that does not parse ends just this lambda: the failure is recorded, the package stays
  // unedited and the calling test goes on.
  return [edit = std::move(edit)](base::Bytes& b, const Layout& layout) {
    auto doc = base::parse_strict(layout.header_text);
    ASSERT_TRUE(doc);
    edit(*doc);
    // The new header may have another length, which shifts the records; the layout passed in no
    // longer fits after this.
    b = testing::with_header(b, base::dump_compact(*doc));
  };
}

// A record is a 4-byte length, a flag byte that is 1 on the final record, then ciphertext ending
// in the tag, so offset + 5 is the first ciphertext byte. The length limit is tested from both
// sides: 1 MiB + 1024 passes it and fails later as Io, 1 MiB + 1025 is InvalidHeader. A cut at + 2
// leaves half a length and counts as a missing record (Aead); a cut at + 4 leaves a full length
// with nothing behind it (Io). Offset 10 holds the header length.
const TamperCase kCases[] = {
    {"CiphertextByte", [](auto& b, auto& l) { flip(b, l.records[0].offset + 5 + 100); }, Kind::Aead,
     "AEAD authentication/decryption failed (corrupted or tampered package or wrong key)"},
    {"TagByte", [](auto& b, auto& l) { flip(b, l.records[2].end() - 1); }, Kind::Aead},
    {"SwappedRecords",
     [](auto& b, auto& l) {
       // Both records are saved before either is overwritten. They hold 1 MiB of plaintext each,
       // so they fit each other's place exactly and every length stays valid; just the order is
       // wrong.
       base::Bytes first = record_bytes(b, l.records[0]);
       base::Bytes second = record_bytes(b, l.records[1]);
       std::copy(second.begin(), second.end(), b.begin() + l.records[0].offset);
       std::copy(first.begin(), first.end(), b.begin() + l.records[1].offset);
     },
     Kind::Aead},
    {"DuplicatedRecord",
     [](auto& b, auto& l) {
       // Record 0 is intact and as long as record 1, so only its being in the wrong place can give
       // it away.
       base::Bytes first = record_bytes(b, l.records[0]);
       std::copy(first.begin(), first.end(), b.begin() + l.records[1].offset);
     },
     Kind::Aead},
    {"FinalFlagCleared", [](auto& b, auto& l) { b.at(l.records[2].offset + 4) = 0; }, Kind::Aead},
    {"FinalFlagSetEarly", [](auto& b, auto& l) { b.at(l.records[0].offset + 4) = 1; }, Kind::Aead},
    // Cut at a record boundary: the final record (and its flag) is gone.
    {"TruncatedBeforeFinalRecord", [](auto& b, auto& l) { b.resize(l.records[2].offset); },
     Kind::Aead},
    {"TruncatedToFirstRecord", [](auto& b, auto& l) { b.resize(l.records[1].offset); }, Kind::Aead},
    {"TruncatedToHeader", [](auto& b, auto& l) { b.resize(l.records[0].offset); }, Kind::Aead},
    {"TruncatedInsideLength", [](auto& b, auto& l) { b.resize(l.records[1].offset + 2); },
     Kind::Aead},
    {"TruncatedAfterLength", [](auto& b, auto& l) { b.resize(l.records[1].offset + 4); }, Kind::Io,
     "I/O error: failed to fill whole buffer"},
    {"TruncatedInsideCiphertext", [](auto& b, auto& l) { b.resize(l.records[1].offset + 1000); },
     Kind::Io},
    {"AppendedByte", [](auto& b, auto&) { b.push_back(0); }, Kind::Aead},
    {"ZeroRecordLength", [](auto& b, auto& l) { set_u32(b, l.records[1].offset, 0); },
     Kind::InvalidHeader, "Invalid encrypted container header: Corrupted chunk size"},
    {"RecordLengthAboveChunkSlack",
     [](auto& b, auto& l) { set_u32(b, l.records[0].offset, kMiB + 1025); }, Kind::InvalidHeader},
    // Within the allowed range but past the end of the file: refused before any allocation.
    {"RecordLengthPastEndOfFile",
     [](auto& b, auto& l) { set_u32(b, l.records[2].offset, kMiB + 1024); }, Kind::Io},
    {"HeaderDigestChanged", edit_header([](base::Json& h) {
       std::string d = h["plaintext_sha256"];
       // Picks a different digit that is still hex: "0a..." becomes "1a...", "7a..." becomes
       // "0a...". The header stays well formed and the failure comes from the records.
       d[0] = d[0] == '0' ? '1' : '0';
       h["plaintext_sha256"] = d;
     }),
     Kind::Aead},
    // Accepted by the final comparison, but it is not the text the chunks were bound to.
    {"HeaderDigestUpperCased", edit_header([](base::Json& h) {
       std::string d = h["plaintext_sha256"];
       // The cast to unsigned char is needed because toupper is undefined for negative values.
       // Digits stay as they are, so the edit relies on the digest having a letter.
       for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       h["plaintext_sha256"] = d;
     }),
     Kind::Aead},
    {"HeaderSizeChanged", edit_header([](base::Json& h) { h["plaintext_size"] = kPlainSize + 1; }),
     Kind::IntegrityMismatch},
    // The earliest failure in file order wins: a bad tag in record 0 before a cut in record 2...
    {"EarliestFailureTagBeforeCut",
     [](auto& b, auto& l) {
       flip(b, l.records[0].offset + 5);
       b.resize(l.records[2].offset + 100);
     },
     Kind::Aead},
    // ...a bad tag in record 0 before a bad length in record 2 that the reader meets first...
    {"EarliestFailureTagBeforeBadLength",
     [](auto& b, auto& l) {
       flip(b, l.records[0].offset + 5);
       // Alone this gives InvalidHeader, as in ZeroRecordLength, so Aead proves that the failure
       // of record 0 was the one kept.
       set_u32(b, l.records[2].offset, 0);
     },
     Kind::Aead},
    // ...and a bad length in record 1 before a bad tag in record 2.
    {"EarliestFailureBadLengthBeforeTag",
     [](auto& b, auto& l) {
       set_u32(b, l.records[1].offset, 0);
       // Alone this would be Aead; the zero length in the record before it must win.
       flip(b, l.records[2].offset + 5);
     },
     Kind::InvalidHeader},
    {"HeaderLengthZero", [](auto& b, auto&) { set_u32(b, 10, 0); }, Kind::InvalidHeader,
     "Invalid encrypted container header: Invalid header length"},
    {"HeaderLengthAboveLimit", [](auto& b, auto&) { set_u32(b, 10, 1048577); }, Kind::InvalidHeader,
     "Invalid encrypted container header: Invalid header length"},
};

// Every case seals its own package in its own directory, so no damage carries over to another
// test.
class PackageTamper : public ::testing::TestWithParam<TamperCase> {
 protected:
  void SetUp() override {
    testing::write_bytes(dir_ / "model.gguf", testing::pattern(kPlainSize));
    auto sealed = encrypt_model_file(dir_ / "model.gguf", dir_ / "good.tvm", "dovra-tavrix-core",
                                     "1.0.0", testing::test_key(), testing::fixed_env());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs on an empty
    // package.
    ASSERT_TRUE(sealed) << sealed.error().message();
    good_ = testing::read_bytes(dir_ / "good.tvm");
  }

  tavrix::testing::TempDir dir_;
  // Stays undamaged: the tests mutate copies and take the layout from here.
  base::Bytes good_;
};

TEST_P(PackageTamper, FailsWithItsErrorAndLeavesNoOutput) {
  const TamperCase& c = GetParam();
  base::Bytes bytes = good_;
  c.mutate(bytes, testing::layout_of(good_));
  const fs::path package = dir_ / "tampered.tvm";
  testing::write_bytes(package, bytes);

  // Without an output path the package is only verified.
  auto verified = decrypt_package_stream(package, testing::test_key());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind(), c.kind) << verified.error().message();
  if (c.message) {
    EXPECT_EQ(verified.error().message(), c.message);
  }

  const fs::path output = dir_ / "out.runtime";
  auto decrypted = decrypt_package_stream(package, testing::test_key(), output);
  ASSERT_FALSE(decrypted);
  // Comparing the whole text holds both modes to the same error even where the case gives no
  // message.
  EXPECT_EQ(decrypted.error().message(), verified.error().message());
  // Matters most when the damage comes late: in TagByte the first two records are good and only
  // the last one fails.
  EXPECT_FALSE(fs::exists(output));
}

// Machines with fewer than 4 cores open the records on one thread: same failure, no output.
TEST_P(PackageTamper, FailsAlikeWithOneCipherThread) {
  // Declared first so that it is in force for both decrypt calls below.
  const testing::ForcedCipherThreads one(1);
  base::Bytes bytes = good_;
  GetParam().mutate(bytes, testing::layout_of(good_));
  testing::write_bytes(dir_ / "tampered.tvm", bytes);
  auto verified = decrypt_package_stream(dir_ / "tampered.tvm", testing::test_key());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind(), GetParam().kind) << verified.error().message();
  auto decrypted =
      decrypt_package_stream(dir_ / "tampered.tvm", testing::test_key(), dir_ / "out.runtime");
  ASSERT_FALSE(decrypted);
  EXPECT_EQ(decrypted.error().message(), verified.error().message());
  EXPECT_FALSE(fs::exists(dir_ / "out.runtime"));
}

// The suffix is the case name instead of an index, so a single case can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Cases, PackageTamper, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The size is declared as 7 while the plaintext has 2097157 bytes. The records still open and
// their digest is right, so the message shows the same digest twice; the size alone causes the
// mismatch.
TEST(PackageTamperDetail, ChangedSizeReportsBothDigestsAfterReadingEverything) {
  tavrix::testing::TempDir dir;
  testing::write_bytes(dir / "m", testing::pattern(kPlainSize));
  auto header = encrypt_model_file(dir / "m", dir / "p.tvm", "x", "1.0.0", testing::test_key());
  ASSERT_TRUE(header);
  auto doc = base::parse_strict(testing::layout_of(testing::read_bytes(dir / "p.tvm")).header_text);
  (*doc)["plaintext_size"] = 7;
  // The arguments are evaluated before the call, so the old package is fully read before the same
  // path is overwritten.
  testing::write_bytes(dir / "p.tvm", testing::with_header(testing::read_bytes(dir / "p.tvm"),
                                                           base::dump_compact(*doc)));

  auto result = decrypt_package_stream(dir / "p.tvm", testing::test_key());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Integrity mismatch: expected SHA-256 " +
                                          header->plaintext_sha256 + ", got " +
                                          header->plaintext_sha256);
}

// A forged header may declare chunks of up to 4 GiB, and a sparse file can hold records that
// long without taking space. Such a package is refused before any record is read.
TEST(PackageTamperDetail, HugeDeclaredChunkSizeIsRefusedBeforeAnyRecord) {
  tavrix::testing::TempDir dir;
  testing::write_bytes(dir / "m", testing::pattern(100));
  ASSERT_TRUE(encrypt_model_file(dir / "m", dir / "p.tvm", "x", "1.0.0", testing::test_key()));
  base::Bytes bytes = testing::read_bytes(dir / "p.tvm");
  auto doc = base::parse_strict(testing::layout_of(bytes).header_text);
  (*doc)["chunk_size"] = 4294967295U;
  bytes = testing::with_header(bytes, base::dump_compact(*doc));
  // Taken from the rewritten bytes, as the longer or shorter header may have moved the first
  // record.
  const std::size_t first = testing::layout_of(bytes).records[0].offset;
  // Keeps only the length and flag of the first record; its ciphertext becomes a hole.
  bytes.resize(first + 5);
  // 0xFFFFFFF0 is 15 below the declared chunk size, so the record length agrees with the forged
  // header.
  set_u32(bytes, first, 0xFFFFFFF0U);
  testing::write_bytes(dir / "p.tvm", bytes);
  {
    // Two records of 0xFFFFFFF0 bytes and a short final one, as holes.
    std::uint64_t at = first + 5 + 0xFFFFFFF0ULL;
    fs::resize_file(dir / "p.tvm", at);
    // Opening for both reading and writing keeps the contents; output alone would truncate the
    // file.
    std::fstream out(dir / "p.tvm", std::ios::in | std::ios::out | std::ios::binary);
    // The length 0xFFFFFFF0 with its low byte first, then flag 0 for a record that is not the
    // last.
    const std::array<char, 5> second = {'\xF0', '\xFF', '\xFF', '\xFF', 0};
    out.seekp(static_cast<std::streamoff>(at));
    out.write(second.data(), second.size());
    at += 5 + 0xFFFFFFF0ULL;
    const std::array<char, 5> last = {16, 0, 0, 0, 1};
    out.seekp(static_cast<std::streamoff>(at));
    out.write(last.data(), last.size());
    out.close();
    // Adds the 16 bytes the last record declares. The file then ends where its lengths say, at
    // first + 8589934591, so the refusal can't come from a record running past the end.
    fs::resize_file(dir / "p.tvm", at + 5 + 16);
  }

  for (const bool to_file : {false, true}) {
    auto result = to_file ? decrypt_package_stream(dir / "p.tvm", testing::test_key(), dir / "out")
                          : decrypt_package_stream(dir / "p.tvm", testing::test_key());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Invalid encrypted container header: Corrupted chunk size");
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

TEST(PackageTamperDetail, UnboundHeaderFieldsAndWrongKey) {
  tavrix::testing::TempDir dir;
  testing::write_bytes(dir / "m", testing::pattern(kPlainSize));
  ASSERT_TRUE(encrypt_model_file(dir / "m", dir / "p.tvm", "x", "1.0.0", testing::test_key()));
  const base::Bytes good = testing::read_bytes(dir / "p.tvm");

  // model_id, version and created_at are not bound to the chunks.
  auto doc = base::parse_strict(testing::layout_of(good).header_text);
  (*doc)["model_id"] = "another-model";
  (*doc)["version"] = "9.9.9";
  (*doc)["created_at"] = "1999-01-01T00:00:00+00:00";
  testing::write_bytes(dir / "edited.tvm", testing::with_header(good, base::dump_compact(*doc)));
  auto edited = decrypt_package_stream(dir / "edited.tvm", testing::test_key());
  ASSERT_TRUE(edited) << edited.error().message();
  // The returned header repeats whatever the file says in these fields; a successful decryption
  // does not vouch for them.
  EXPECT_EQ(edited->model_id, "another-model");

  base::Bytes other_key = testing::test_key();
  // One flipped bit in the last byte is enough to make a different key of the same length.
  other_key[31] ^= 0x80;
  // Uses the original package, since the edit went to another file, so the key is the only thing
  // wrong.
  auto wrong = decrypt_package_stream(dir / "p.tvm", other_key, dir / "out");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Kind::Aead);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace tavrix::brain
