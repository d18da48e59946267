/*
 * Checks the encrypted model package format from both ends: what sealing writes, what opening
 * accepts, and what is left on disk after a failure. The fixture writes a patterned input, seals
 * it with a fixed key and a fixed environment, and the tests then take the package apart by
 * record, compare it with known bytes, or open it again. Opening without an output path just
 * verifies the package; with one it also writes the plaintext. The tests work in a temporary
 * folder per fixture, so a path used twice within one test still holds what the earlier step left
 * there.
 */
#include "tavrix/brain/model_package.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <optional>

#include "brain_test_support.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;
using testing::kMiB;

class ModelPackageTest : public ::testing::Test {
 protected:
  // The path is the same for every call, so a second call in a test replaces the earlier input.
  fs::path make_input(std::size_t size) {
    fs::path input = dir_ / "model.gguf";
    testing::write_bytes(input, testing::pattern(size));
    return input;
  }
  // The fixed environment pins what would otherwise differ between runs, such as the creation time
  // in the header, so that sealing the same input gives the same bytes.
  CryptoResult<EncryptedModelHeader> seal(const fs::path& input, const fs::path& package) {
    return encrypt_model_file(input, package, "dovra-tavrix-core", "1.0.0", testing::test_key(),
                              testing::fixed_env());
  }

  tavrix::testing::TempDir dir_;
};

struct SizeCase {
  std::size_t size;
  std::size_t records;
  std::uint32_t last_length;  // ciphertext length of the final record
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.size << " bytes";
}

class PackageRoundTrip : public ModelPackageTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PackageRoundTrip, SealsChunksAndReadsBack) {
  const SizeCase c = GetParam();
  const fs::path input = make_input(c.size);
  // The vault folder is not created here; sealing has to make it.
  const fs::path package = dir_ / "vault" / "dovra-tavrix-core-1.0.0.tvm";

  auto header = seal(input, package);
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->plaintext_size, c.size);
  EXPECT_EQ(header->plaintext_sha256, base::sha256_hex(testing::pattern(c.size)));
  EXPECT_EQ(header->chunk_size, 1048576U);
  EXPECT_EQ(header->created_at, "2024-05-01T10:00:00.120+00:00");

  // Records of 1 MiB + tag, the last one alone flagged final, and never an extra empty record.
  const auto layout = testing::layout_of(testing::read_bytes(package));
  ASSERT_EQ(layout.records.size(), c.records);
  // Writing the bound as i + 1 < records leaves out the final record, which has its own checks
  // below.
  for (std::size_t i = 0; i + 1 < c.records; ++i) {
    EXPECT_EQ(layout.records[i].length, kMiB + 16);
    EXPECT_EQ(layout.records[i].flag, 0);
  }
  EXPECT_EQ(layout.records.back().length, c.last_length);
  EXPECT_EQ(layout.records.back().flag, 1);

  // Only the package is left in the vault, readable by its owner alone.
  std::vector<fs::path> entries(fs::directory_iterator(dir_ / "vault"), {});
  EXPECT_EQ(entries, std::vector<fs::path>{package});
  EXPECT_EQ(testing::mode_of(package), 0600U);

  // Without an output path the records are still decrypted and checked, but nothing is written.
  // The header read back must equal the one sealing returned.
  auto verified = decrypt_package_stream(package, testing::test_key());
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(*verified, *header);

  const fs::path output = dir_ / "runtime" / "copy.runtime";
  // The runtime folder does not exist yet either, and must come out closed to everyone but its
  // owner.
  auto decrypted = decrypt_to_runtime_file(package, output, testing::test_key());
  ASSERT_TRUE(decrypted) << decrypted.error().message();
  EXPECT_EQ(testing::read_bytes(output), testing::pattern(c.size));
  EXPECT_EQ(testing::mode_of(output), 0600U);
  EXPECT_EQ(testing::mode_of(dir_ / "runtime"), 0700U);
}

// A record is as long as its plaintext plus a 16-byte tag. An empty file still has one record, of
// 16 bytes, so that there is a final flag to find. One byte past 1 MiB gives a full record and one
// of 17 bytes, while exactly 2 MiB gives two full records and no empty third.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PackageRoundTrip,
    ::testing::Values(SizeCase{0, 1, 16}, SizeCase{1, 1, 17}, SizeCase{kMiB, 1, kMiB + 16},
                      SizeCase{kMiB + 1, 2, 17}, SizeCase{2 * kMiB, 2, kMiB + 16},
                      SizeCase{2 * kMiB + 1, 3, 17}, SizeCase{9 * kMiB, 9, kMiB + 16}),
    [](const auto& info) { return "Bytes" + std::to_string(info.param.size); });

// Records are sealed and opened on as many threads as the machine offers; the bytes written do
// not depend on it, and every path reads back what was sealed.
TEST_F(ModelPackageTest, SameBytesWhateverTheCipherThreads) {
  // The sizes give one, two and six records, so four threads meet both fewer records than threads
  // and more.
  for (const std::size_t size : {std::size_t{0}, kMiB + 1, 5 * kMiB + 7}) {
    const fs::path input = make_input(size);
    std::optional<base::Bytes> first;
    for (const unsigned threads : {1U, 4U}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads");
      // This must be a named object: the forced count lasts for the scope, which covers the
      // sealing and both ways of opening.
      const testing::ForcedCipherThreads forced(threads);
      const fs::path package = dir_ / ("p" + std::to_string(threads) + ".tvm");
      ASSERT_TRUE(seal(input, package));
      const base::Bytes bytes = testing::read_bytes(package);
      // The package sealed on one thread becomes the reference for the one sealed on four.
      if (!first) first = bytes;
      EXPECT_EQ(bytes, *first);
      ASSERT_TRUE(decrypt_package_stream(package, testing::test_key()));
      const fs::path copy = dir_ / ("copy" + std::to_string(threads));
      // The copy from the previous size still lies at this path, and opening refuses to write to
      // an existing file.
      fs::remove(copy);
      ASSERT_TRUE(decrypt_package_stream(package, testing::test_key(), copy));
      EXPECT_EQ(testing::read_bytes(copy), testing::pattern(size));
    }
  }
}

// Golden values from tests/golden/make_golden_package.py, an independent encoder of the format.
TEST_F(ModelPackageTest, MatchesGoldenPackagesByteForByte) {
  const fs::path small_input = dir_ / "small.bin";
  const std::string text = "tavrix golden model bytes\n";
  testing::write_bytes(small_input, base::Bytes(text.begin(), text.end()));
  ASSERT_TRUE(seal(small_input, dir_ / "small.tvm"));
  EXPECT_EQ(
      base::hex_encode(testing::read_bytes(dir_ / "small.tvm")),
      "54565258303030310100de000000a0a1a2a3a4a5a6a77b226d6f64656c5f6964223a22646f7672612d746176"
      "7269782d636f7265222c2276657273696f6e223a22312e302e30222c22706c61696e746578745f73697a6522"
      "3a32362c22706c61696e746578745f736861323536223a2262326663393461383366646533326666363537666"
      "663396639346539633362306630396264656137303865643137626563646362393138356639333632356564"
      "222c226368756e6b5f73697a65223a313034383537362c22637265617465645f6174223a22323032342d3035"
      "2d30315431303a30303a30302e3132302b30303a3030227d2a000000016e5a90fb530a7d0679c90c2612f74d"
      "2b0efb4e7bd3fbad5d37b718ce92a8899c99cbc1395295790280c3");

  // Three chunks: the nonce counter and the associated data's index reach 2.
  const fs::path large_input = make_input(2 * kMiB + 3);
  ASSERT_TRUE(encrypt_model_file(large_input, dir_ / "large.tvm", "dovra-tavrix-nano", "1.0.0",
                                 testing::test_key(), testing::fixed_env()));
  const base::Bytes large = testing::read_bytes(dir_ / "large.tvm");
  // The plaintext has 2097155 bytes. Three records add 21 bytes each for length, flag and tag,
  // together 63, and the part before the first record takes 249, which makes 2097467.
  EXPECT_EQ(large.size(), 2097467U);
  EXPECT_EQ(base::sha256_hex(large),
            "e418c2d460ed0742d7f0f3abfb6816feb5439cbbde8cbc1e9912641b23bccff8");
}

TEST_F(ModelPackageTest, ChunkAssociatedDataBindsIndexFlagAndDigest) {
  const std::string digest(64, 'a');
  const base::Bytes aad = build_chunk_aad(2, 1, digest);
  // The data is the eight bytes that also open a package, the chunk index in eight bytes, the flag
  // in one and the 64 characters of the digest: 8 + 8 + 1 + 64 = 81. The index is little-endian,
  // so 2 is stored as 02 followed by seven zeros.
  ASSERT_EQ(aad.size(), 81U);
  EXPECT_EQ(base::hex_encode(base::ByteView(aad).first(17)),
            "54565258303030310200000000000000"
            "01");
  EXPECT_EQ(std::string(aad.begin() + 17, aad.end()), digest);
}

// A package whose chunks were bound to an upper-case digest text reads: the final comparison
// ignores ASCII case. Built by hand, the way another writer could have made it.
TEST_F(ModelPackageTest, AcceptsADigestBoundInUpperCase) {
  const std::string text = "upper-case digest";
  std::string digest = base::sha256_hex(base::as_bytes(text));
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest goes into the header in the same upper-case spelling that is bound to the chunk
  // below. The reader has to bind the text as it finds it; lowering it first would make the tag
  // fail.
  const std::string header = R"({"model_id":"m","version":"1.0.0","plaintext_size":)" +
                             std::to_string(text.size()) + R"(,"plaintext_sha256":")" + digest +
                             R"(","chunk_size":1048576,"created_at":"2024-05-01T10:00:00+00:00"})";
  const NoncePrefix prefix{1, 2, 3, 4, 5, 6, 7, 8};
  // A nonce is the eight prefix bytes followed by a four-byte chunk counter, which is all zeros
  // for chunk 0.
  base::Bytes nonce(prefix.begin(), prefix.end());
  nonce.resize(12, 0);  // chunk 0
  auto sealed = base::aead_seal(testing::test_key(), nonce, base::as_bytes(text),
                                build_chunk_aad(0, 1, digest));
  ASSERT_TRUE(sealed);

  base::Bytes package(kPackageMagic.begin(), kPackageMagic.end());
  const auto header_length = static_cast<std::uint32_t>(header.size());
  const auto record_length = static_cast<std::uint32_t>(sealed->size());
  package.insert(package.end(), {1, 0});
  // Lengths are written low byte first: 300 would become 44, 1, 0, 0.
  for (int i = 0; i < 4; ++i)
    package.push_back(static_cast<std::uint8_t>(header_length >> (8 * i)));
  package.insert(package.end(), prefix.begin(), prefix.end());
  package.insert(package.end(), header.begin(), header.end());
  // The record length covers the ciphertext and its tag but not the flag that follows. The 17
  // bytes of text give 33.
  for (int i = 0; i < 4; ++i)
    package.push_back(static_cast<std::uint8_t>(record_length >> (8 * i)));
  package.push_back(1);
  package.insert(package.end(), sealed->begin(), sealed->end());
  testing::write_bytes(dir_ / "upper.tvm", package);

  auto read = decrypt_package_stream(dir_ / "upper.tvm", testing::test_key(), dir_ / "out");
  ASSERT_TRUE(read) << read.error().message();
  // The header keeps the spelling it was written with; ignoring case is limited to the comparison.
  EXPECT_EQ(read->plaintext_sha256, digest);
  const base::Bytes out = testing::read_bytes(dir_ / "out");
  EXPECT_EQ(std::string(out.begin(), out.end()), text);
}

TEST_F(ModelPackageTest, FailedWriteLeavesExistingPackageAndNoTemporaryFile) {
  const fs::path package = dir_ / "dovra-tavrix-core-1.0.0.tvm";
  // Three bytes stand in for an earlier package. All three failing attempts below aim at this
  // path, so the check at the end covers each of them.
  testing::write_bytes(package, base::Bytes{1, 2, 3});

  auto missing = seal(dir_ / "absent.gguf", package);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ModelCryptoErrorKind::Io);

  auto short_key = encrypt_model_file(make_input(10), package, "m", "1.0.0", base::Bytes(16, 1),
                                      testing::fixed_env());
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().kind(), ModelCryptoErrorKind::Aead);

  // A header the reader would refuse (over 1 MiB) is never written.
  auto long_id = encrypt_model_file(make_input(10), package, std::string(kMiB, 'x'), "1.0.0",
                                    testing::test_key(), testing::fixed_env());
  ASSERT_FALSE(long_id);
  EXPECT_EQ(long_id.error().message(), "Invalid encrypted container header: Invalid header length");

  EXPECT_EQ(testing::read_bytes(package), (base::Bytes{1, 2, 3}));
  // The temporary file has the package's name with ".tmp" added, and no failure may leave it
  // behind.
  EXPECT_FALSE(fs::exists(dir_ / "dovra-tavrix-core-1.0.0.tvm.tmp"));
}

TEST_F(ModelPackageTest, ComputesFileDigest) {
  // Block boundaries of the read-ahead: none, one, one and a byte, several.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{3 * 65536 + 5}, kMiB, kMiB + 1, 5 * kMiB}) {
    // An empty file has to give the digest of no data rather than an error, whereas a missing file
    // below is an I/O error.
    auto digest = compute_sha256_file(make_input(size));
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, base::sha256_hex(testing::pattern(size))) << size;
  }
  auto missing = compute_sha256_file(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ModelCryptoErrorKind::Io);
}

// The decrypted copy never lands on someone else's file or behind a link.
TEST_F(ModelPackageTest, RefusesAnExistingOutputAndLeavesItAlone) {
  const fs::path package = dir_ / "p.tvm";
  ASSERT_TRUE(seal(make_input(100), package));
  const fs::path target = dir_ / "target";
  testing::write_bytes(target, base::Bytes{9, 9, 9});
  const fs::path link = dir_ / "link";
  fs::create_symlink(target, link);

  // The link leads to a file that exists. Writing through it would change the target and replacing
  // it would destroy the link, so both are checked afterwards.
  for (const fs::path& output : {target, link}) {
    auto result = decrypt_package_stream(package, testing::test_key(), output);
    ASSERT_FALSE(result) << output;
    EXPECT_EQ(result.error().kind(), ModelCryptoErrorKind::Io);
  }
  EXPECT_EQ(testing::read_bytes(target), (base::Bytes{9, 9, 9}));
  EXPECT_TRUE(fs::is_symlink(link));
}

// A failing write of the plaintext (here: the file size limit, hit while writing record 1)
// removes the partial output. It is also the failure reported when a later record is damaged
// too: the reader runs ahead, but record 1's write comes first in file order.
TEST_F(ModelPackageTest, OutputWriteFailureRemovesPartialPlaintext) {
  const fs::path package = dir_ / "p.tvm";
  ASSERT_TRUE(seal(make_input(3 * kMiB), package));
  const base::Bytes good = testing::read_bytes(package);
  const auto layout = testing::layout_of(good);
  const struct {
    const char* name;
    base::Bytes bytes;
  } cases[] = {
      {"intact", good},
      {"final record cut off",
       base::Bytes(good.begin(),
                   good.begin() + static_cast<std::ptrdiff_t>(layout.records[2].offset))},
      {"final record's tag flipped",
       [&] {
         base::Bytes b = good;
         // The last byte of the final record belongs to its tag, so flipping one bit makes
         // authentication fail without changing any length.
         b.at(layout.records[2].end() - 1) ^= 0x01;
         return b;
       }()},
  };

  for (const auto& c : cases) {
    // The package is larger than the limit set below, so it has to be written first.
    testing::write_bytes(package, c.bytes);
    const fs::path output = dir_ / "copy.runtime";
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the size limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write fails with an error the code can report.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // At 1.5 MiB the first record's plaintext fits, ending at 1 MiB, and the second, ending at 2
    // MiB, does not. Just the soft limit is lowered, so it can be raised again without privileges.
    limited.rlim_cur = kMiB + kMiB / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The result is kept and checked after the limit and the handler are restored. Both apply to
    // the whole process, and a failing ASSERT returns from the test at once, which would leave
    // them changed for later tests.
    auto result = decrypt_package_stream(package, testing::test_key(), output);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), ModelCryptoErrorKind::Io)
        << c.name << ": " << result.error().message();
    EXPECT_FALSE(fs::exists(output)) << c.name;
  }
}

}  // namespace
}  // namespace tavrix::brain
