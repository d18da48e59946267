// Sealing a plaintext model into the vault and checking installed models against the catalogue.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "brain_test_support.hpp"
#include "model_library_support.hpp"
#include "tavrix/base/crypto.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;
using testing::kServedModel;
using testing::Library;

// A fixed profile keeps the catalogue listing independent of the machine that runs the tests.
const HardwareProfile kMachine = [] {
  HardwareProfile profile;
  profile.total_ram_mb = 16384;
  profile.recommended_tier = DeviceTier::Balanced16GB;
  return profile;
}();

// A new fixture is built for each test, so each one starts with a plaintext model on disk and
// nothing sealed. The catalogue is made from the same bytes, so its expected digest matches until
// a test changes the file. The content is 2 * 1048576 + 77 = 2097229 bytes, the size that appears
// in the expected reports.
class ModelSealingTest : public ::testing::Test {
 protected:
  ModelSealingTest()
      : content_(testing::pattern(2 * testing::kMiB + 77)),
        library_(testing::catalog_serving("http://127.0.0.1:9/unused", content_)) {
    testing::write_bytes(library_.plaintext(), content_);
  }

  // Returns an empty text when the served model is not listed, so a comparison with a real status
  // fails cleanly.
  std::string storage_status() const {
    for (const auto& row : library_.manager->list_model_catalog(kMachine)) {
      if (row.id == kServedModel) return row.storage_status;
    }
    return {};
  }
  BrainResult<SealReport> seal(RemovePlaintext remove = RemovePlaintext::No) {
    return library_.manager->seal_model_encrypted(kServedModel, remove);
  }

  // content_ has to be declared before library_, because members are initialised in declaration
  // order and the catalogue for library_ is built from content_.
  base::Bytes content_;
  Library library_;
};

TEST_F(ModelSealingTest, PlaintextSealsIntoTheVaultAndVerifies) {
  EXPECT_EQ(storage_status(), "Local Unsealed Weights (Seal Recommended)");
  auto plain = library_.manager->verify_model_integrity(kServedModel);
  ASSERT_TRUE(plain) << plain.error().message();
  // One digest serves as both the actual and the expected value, because the catalogue was built
  // from these same bytes.
  const std::string digest = base::sha256_hex(content_);
  // Comparing the whole compact text also fixes the names and the order of the members, not just
  // their values.
  EXPECT_EQ(base::dump_compact(serialize_integrity_report(*plain)),
            R"({"model_id":"dovra-tavrix-nano","encrypted_vault":false,"actual_sha256":")" +
                digest + R"(","expected_sha256":")" + digest +
                R"(","matches":true,"size_bytes":2097229,"key_backend":"unsealed_plaintext"})");

  auto report = seal();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(base::dump_compact(serialize_seal_report(*report)),
            R"({"model_id":"dovra-tavrix-nano","package_path":")" + library_.package().string() +
                R"(","authenticated":true,"plaintext_size":2097229,"declared_sha256":")" + digest +
                R"(","key_backend":"restricted_local_keystore"})");
  EXPECT_EQ(storage_status(), "Encrypted Vault (restricted_local_keystore)");
  // Opening the package again proves that the stored key and the package belong together, which
  // the seal report alone does not show.
  EXPECT_EQ(library_.open_package(), content_);
  EXPECT_TRUE(fs::exists(library_.plaintext()));  // kept unless asked otherwise
  // Only the package and the key files: no temporary file stays behind.
  EXPECT_EQ(testing::file_names(library_.manager->vault_dir()),
            std::vector<std::string>{"dovra-tavrix-nano-1.0.0.tvm"});
  EXPECT_EQ(testing::file_names(library_.manager->key_store().keys_dir()),
            (std::vector<std::string>{"dovra-tavrix-nano.key.enc", "master.key"}));

  // The plaintext is still on disk at this point, so encrypted_vault being true shows that the
  // check prefers the package over the plaintext.
  auto sealed = library_.manager->verify_model_integrity(kServedModel);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_TRUE(sealed->encrypted_vault);
  EXPECT_TRUE(sealed->matches);
  EXPECT_EQ(sealed->actual_sha256, digest);
  EXPECT_EQ(sealed->size_bytes, content_.size());
  EXPECT_EQ(sealed->key_backend, "restricted_local_keystore");
}

TEST_F(ModelSealingTest, RemovingThePlaintextLeavesOnlyThePackageWhichSealingThenReports) {
  ASSERT_TRUE(seal(RemovePlaintext::Yes));
  EXPECT_FALSE(fs::exists(library_.plaintext()));
  // Read before the second call, so that the byte comparison at the end can tell a rewritten
  // package from an untouched one.
  const auto package_before = testing::read_bytes(library_.package());

  // With the plaintext gone, the size and digest in this report can only come from the existing
  // package.
  auto again = seal();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->plaintext_size, content_.size());
  EXPECT_EQ(again->declared_sha256, base::sha256_hex(content_));
  EXPECT_EQ(testing::read_bytes(library_.package()), package_before);  // nothing written
}

TEST_F(ModelSealingTest, RefusalsWriteNothing) {
  // An id that the catalogue does not know and a known model without files on disk are told apart
  // by their messages.
  auto unknown = library_.manager->seal_model_encrypted("nope", RemovePlaintext::No);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Model not found: nope");

  auto missing = library_.manager->seal_model_encrypted("dovra-tavrix-core", RemovePlaintext::No);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Model not installed on disk: dovra-tavrix-core");
  EXPECT_EQ(library_.manager->verify_model_integrity("dovra-tavrix-core").error().message(),
            "Model not installed on disk: dovra-tavrix-core");

  base::Bytes other = content_;
  // Flipping one bit keeps the size the same, so only the digest can reveal the change.
  other[5] ^= 1;
  testing::write_bytes(library_.plaintext(), other);
  auto mismatch = seal();
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "Model crypto error: Integrity mismatch: expected SHA-256 " +
                base::sha256_hex(content_) + ", got " + base::sha256_hex(other));
  // Both directories must be empty, even of master.key, so the digest check has to come before any
  // key is created.
  EXPECT_TRUE(testing::file_names(library_.manager->vault_dir()).empty());
  EXPECT_TRUE(testing::file_names(library_.manager->key_store().keys_dir()).empty());
}

TEST_F(ModelSealingTest, PackageChecksAgainstTheCatalogueAndItsTag) {
  ASSERT_TRUE(seal());
  // An intact package whose content the catalogue does not expect: a report, not an error.
  Library other_digest(
      testing::catalog_serving("http://127.0.0.1:9/unused", content_, std::string(64, 'b')));
  // The target is cleared first because fs::copy without an overwrite option fails on files that
  // already exist. The whole tree is copied so that the package can still be opened in the second
  // library.
  fs::remove_all(other_digest.dir / "models");
  fs::copy(library_.dir / "models", other_digest.dir / "models", fs::copy_options::recursive);
  auto report = other_digest.manager->verify_model_integrity(kServedModel);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(report->matches);

  // Changing a bit near the end of the package makes authentication fail, which is an error. The
  // digest difference above is only a report with matches set to false, because there the package
  // itself opened correctly.
  base::Bytes package = testing::read_bytes(library_.package());
  package[package.size() - 3] ^= 0x40;
  testing::write_bytes(library_.package(), package);
  auto tampered = library_.manager->verify_model_integrity(kServedModel);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message(),
            "Model crypto error: AEAD authentication/decryption failed (corrupted or tampered "
            "package or wrong key)");
}

// A file-size limit makes writing the new package fail after its new key has been wrapped: the
// earlier package must still open with the stored key, and no temporary file may remain.
TEST_F(ModelSealingTest, FailedResealLeavesTheEarlierPackageOpenable) {
  ASSERT_TRUE(seal());
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
  rlimit small = original;
  // Only the soft limit is lowered, since an ordinary process cannot raise its hard limit again.
  // 64 KiB leaves room for the small key files but not for a package of more than 2 MiB.
  small.rlim_cur = 64 * 1024;
  // By default SIGXFSZ ends the process. With the signal ignored, the write that crosses the limit
  // returns an error that the sealing code can report. The handler is therefore changed before the
  // limit is lowered and restored after the limit is lifted.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The result is only stored here and checked after the limit and the handler are back, because a
  // failed assertion would leave the test early with the limit still set for the whole process.
  auto failed = seal();
  ::setrlimit(RLIMIT_FSIZE, &original);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), BrainErrorKind::Crypto);
  // This opens only if the wrapped key on disk is still the one that belongs to the earlier
  // package.
  EXPECT_EQ(library_.open_package(), content_);
  EXPECT_EQ(testing::file_names(library_.manager->vault_dir()),
            std::vector<std::string>{"dovra-tavrix-nano-1.0.0.tvm"});
  EXPECT_EQ(testing::file_names(library_.manager->key_store().keys_dir()),
            (std::vector<std::string>{"dovra-tavrix-nano.key.enc", "master.key"}));
}

}  // namespace
}  // namespace tavrix::brain
