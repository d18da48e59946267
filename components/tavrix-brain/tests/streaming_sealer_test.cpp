// Sealing a file while it grows, and the read-back check of a package while it is written.

#include "crypto/streaming_sealer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "brain_test_support.hpp"
#include "crypto/package_follower.hpp"
#include "crypto/package_io.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::brain::detail {
namespace {

namespace fs = std::filesystem;
using testing::kMiB;

// Gives each test a temporary directory for the source "partial" and the package, plus one key,
// and starts sealers over them.
class StreamingSealerTest : public ::testing::Test {
 protected:
  // The expected size and hash come from content, not from the file, so a test can put other bytes
  // in the source and see them refused. available is the number of source bytes already there at
  // the start. A failed start is recorded and gives null, so callers assert the pointer before
  // using it.
  std::unique_ptr<StreamingSealer> start(const base::Bytes& content, std::uint64_t available) {
    auto sealer = StreamingSealer::start({.source = dir_ / "partial",
                                          .package = package_,
                                          .model_id = "m",
                                          .version = "1.0.0",
                                          .expected_size = content.size(),
                                          .expected_sha256 = base::sha256_hex(content),
                                          .key = key_,
                                          .env = testing::fixed_env()},
                                         available);
    EXPECT_TRUE(sealer) << sealer.error().message();
    return sealer ? std::move(*sealer) : nullptr;
  }
  // Appends content[from, to) to the source.
  void append(const base::Bytes& content, std::size_t from, std::size_t to) {
    // Closing the file flushes the buffered bytes, so they can be read before the caller announces
    // them.
    FILE* f = std::fopen((dir_ / "partial").c_str(), "ab");
    std::fwrite(content.data() + from, 1, to - from, f);
    std::fclose(f);
  }

  // Must stay ahead of package_, whose initializer uses it.
  tavrix::testing::TempDir dir_;
  fs::path package_ = dir_ / "p.tvm.staged";
  base::Bytes key_ = testing::test_key();
};

// The sizes cover an empty source, whole mebibytes and a short remainder. Each round follows the
// order in which a sealer is used: growth, completion, digest, then the finished package.
TEST_F(StreamingSealerTest, PackageOfAGrowingFileIsTheWriterOfTheWholeFile) {
  for (const std::size_t size : {std::size_t{0}, 3 * kMiB, 2 * kMiB + 777}) {
    SCOPED_TRACE(size);
    fs::remove(dir_ / "partial");
    const base::Bytes content = testing::pattern(size);
    testing::write_bytes(dir_ / "partial", {});
    auto sealer = start(content, 0);
    ASSERT_TRUE(sealer);
    // Arrives in uneven pieces, announced as they land.
    for (std::size_t at = 0; at < size;) {
      // Pieces of 300,001 bytes do not line up with mebibytes: 2 MiB + 777 arrives as six of them
      // and a last one of 297,923. An empty source skips the loop, so source_complete(0) is its
      // only announcement.
      const std::size_t next = std::min(size, at + 300'001);
      append(content, at, next);
      // Announces the total length so far, not the size of the piece, and only after the bytes are
      // in the file.
      sealer->source_grew(next);
      at = next;
    }
    sealer->source_complete(size);
    auto digest = sealer->source_digest();
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(digest->sha256, base::sha256_hex(content));
    EXPECT_EQ(digest->size, size);
    auto header = sealer->complete();
    ASSERT_TRUE(header) << header.error().message();
    // Destroying the sealer after a successful complete() leaves the package in place, as the
    // comparison below needs; without that success the package is removed.
    sealer.reset();

    // Byte for byte what the writer makes of the finished file with the same sources.
    ASSERT_TRUE(encrypt_model_file(dir_ / "partial", dir_ / "w.tvm", "m", "1.0.0", key_,
                                   testing::fixed_env()));
    EXPECT_EQ(testing::read_bytes(package_), testing::read_bytes(dir_ / "w.tvm"));
    EXPECT_EQ(testing::mode_of(package_), 0600U);
    // start() refuses a package path that already exists, so the next size needs it gone.
    fs::remove(package_);
  }
}

TEST_F(StreamingSealerTest, SourceOtherThanExpectedGivesItsDigestButNoPackage) {
  const base::Bytes content = testing::pattern(kMiB + 10);
  base::Bytes same_size = content;
  same_size[kMiB + 3] ^= 1;
  // One byte short, one byte long, and the right length with one bit flipped. The digest must
  // describe the bytes actually read in all three.
  for (const base::Bytes& actual :
       {testing::pattern(kMiB + 9), testing::pattern(kMiB + 11), same_size}) {
    SCOPED_TRACE(actual.size());
    testing::write_bytes(dir_ / "partial", actual);
    auto sealer = start(content, actual.size());
    ASSERT_TRUE(sealer);
    sealer->source_complete(actual.size());
    auto digest = sealer->source_digest();
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->sha256, base::sha256_hex(actual));
    EXPECT_EQ(digest->size, actual.size());
    auto completed = sealer->complete();
    ASSERT_FALSE(completed);
    // Only the equal-length source has its error kind pinned; for a wrong length any failure will
    // do.
    if (actual.size() == content.size()) {
      EXPECT_EQ(completed.error().kind(), ModelCryptoErrorKind::IntegrityMismatch);
    }
    sealer.reset();
    EXPECT_FALSE(fs::exists(package_));
  }
}

TEST_F(StreamingSealerTest, SourceCutShortFailsItsDigestAndThePackage) {
  const base::Bytes content = testing::pattern(3 * kMiB);
  testing::write_bytes(dir_ / "partial", {});
  auto sealer = start(content, 0);
  ASSERT_TRUE(sealer);
  // The file ends before the length announced for it.
  append(content, 0, 2 * kMiB);
  // Announces 3 MiB while the file holds 2 MiB, so reading hits the end early; both the digest and
  // the package must then fail.
  sealer->source_complete(content.size());
  auto digest = sealer->source_digest();
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message(), "I/O error: model file changed while it was being sealed");
  EXPECT_FALSE(sealer->complete());
  sealer.reset();
  EXPECT_FALSE(fs::exists(package_));
}

TEST_F(StreamingSealerTest, AbandonedSealerRemovesItsPackage) {
  const base::Bytes content = testing::pattern(4 * kMiB);
  testing::write_bytes(dir_ / "partial", {});
  auto sealer = start(content, 0);
  ASSERT_TRUE(sealer);
  append(content, 0, 2 * kMiB);
  sealer->source_grew(2 * kMiB);
  EXPECT_TRUE(fs::exists(package_));
  // Destroyed with half the source announced and source_complete() never called.
  sealer.reset();
  EXPECT_FALSE(fs::exists(package_));
  // An existing file is never written over.
  testing::write_bytes(package_, {1});
  // Called directly because the helper records a failed start as a test failure.
  EXPECT_FALSE(StreamingSealer::start({.source = dir_ / "partial",
                                       .package = package_,
                                       .model_id = "m",
                                       .version = "1.0.0",
                                       .expected_size = 1,
                                       .expected_sha256 = "x",
                                       .key = key_,
                                       .env = {}},
                                      0));
  // The failed start must leave alone the file it did not create, neither truncating nor removing
  // it.
  EXPECT_EQ(testing::read_bytes(package_), base::Bytes{1});
}

// The read-back check against damaged packages, with the whole file there at once and growing.
TEST(PackageFollower, RefusesWhatTheReaderRefuses) {
  tavrix::testing::TempDir dir;
  testing::write_bytes(dir / "m", testing::pattern(2 * kMiB + 5));
  ASSERT_TRUE(encrypt_model_file(dir / "m", dir / "p.tvm", "x", "1.0.0", testing::test_key()));
  const base::Bytes good = testing::read_bytes(dir / "p.tvm");
  // Gives the record offsets in the undamaged package. Each record opens with a 4-byte length and
  // then the final flag; the source of 2 MiB + 5 bytes makes three records, so records[2] is the
  // final one.
  const auto layout = testing::layout_of(good);
  const struct Case {
    const char* name;
    std::function<void(base::Bytes&)> damage;
    // Not compared for "intact", which is picked out by name below.
    ModelCryptoErrorKind kind;
  } cases[] = {
      {"intact", [](base::Bytes&) {}, ModelCryptoErrorKind::Io},
      {"ciphertext byte", [&](base::Bytes& b) { b[layout.records[1].offset + 9] ^= 1; },
       ModelCryptoErrorKind::Aead},
      {"byte after the final record", [](base::Bytes& b) { b.push_back(0); },
       ModelCryptoErrorKind::Aead},
      {"cut after a record", [&](base::Bytes& b) { b.resize(layout.records[1].offset); },
       ModelCryptoErrorKind::Aead},
      {"cut inside a record", [&](base::Bytes& b) { b.resize(layout.records[1].offset + 100); },
       ModelCryptoErrorKind::Io},
      {"final flag cleared", [&](base::Bytes& b) { b[layout.records[2].offset + 4] = 0; },
       ModelCryptoErrorKind::Aead},
      {"zero record length",
       [&](base::Bytes& b) { std::fill_n(&b[layout.records[0].offset], 4, 0); },
       ModelCryptoErrorKind::InvalidHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes bytes = good;
    c.damage(bytes);
    testing::write_bytes(dir / "d.tvm", bytes);
    auto fd = open_for_reading(dir / "d.tvm");
    ASSERT_TRUE(fd);
    auto head = read_head(fd->get());
    ASSERT_TRUE(head);
    const base::Bytes key = testing::test_key();
    // The verdict must be the same whether the whole file is announced at once or in steps of
    // 65,537 bytes, which can end inside a record.
    for (const std::size_t step : {bytes.size(), std::size_t{65'537}}) {
      PackageFollower follower(fd->get(), *head, key);
      CryptoResult<void> result;
      // Stops at the first error, and finish() runs only if no advance() failed, so the expected
      // kind may come from either call.
      for (std::size_t written = 0; result && written < bytes.size();) {
        written = std::min(bytes.size(), written + step);
        result = follower.advance(written);
      }
      if (result) result = follower.finish(bytes.size());
      if (std::string(c.name) == "intact") {
        EXPECT_TRUE(result) << result.error().message();
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), c.kind) << result.error().message();
      }
    }
  }
}

// With a record check, every opened record is handed over in order instead of being hashed, and
// the check's refusal ends the read.
TEST(PackageFollower, HandsEachRecordToItsCheck) {
  tavrix::testing::TempDir dir;
  const base::Bytes content = testing::pattern(2 * kMiB + 5);
  testing::write_bytes(dir / "m", content);
  const base::Bytes key = testing::test_key();
  ASSERT_TRUE(encrypt_model_file(dir / "m", dir / "p.tvm", "x", "1.0.0", key));
  const std::size_t size = fs::file_size(dir / "p.tvm");
  auto fd = open_for_reading(dir / "p.tvm");
  ASSERT_TRUE(fd);
  auto head = read_head(fd->get());
  ASSERT_TRUE(head);
  // With three records, 99 is never reached and everything passes, while 1 refuses the second
  // record.
  for (const std::uint64_t refused : {std::uint64_t{99}, std::uint64_t{1}}) {
    SCOPED_TRACE(refused);
    base::Bytes seen;
    std::uint64_t next = 0;
    PackageFollower follower(fd->get(), *head, key,
                             [&](std::uint64_t index, base::ByteView plain) -> CryptoResult<void> {
                               EXPECT_EQ(index, next++);
                               if (index == refused) {
                                 return std::unexpected(ModelCryptoError::io("refused"));
                               }
                               seen.insert(seen.end(), plain.begin(), plain.end());
                               return {};
                             });
    // No advance() came first: finish() alone reads the whole package.
    auto result = follower.finish(size);
    if (refused == 99) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(seen, content);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "I/O error: refused");
      // next counts the calls, the refused one included: records 0 and 1 were handed over, the
      // third never was.
      EXPECT_EQ(next, 2U);
    }
  }
}

}  // namespace
}  // namespace tavrix::brain::detail
