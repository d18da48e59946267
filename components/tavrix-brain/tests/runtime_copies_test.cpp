// Decrypted runtime copies, their leases, and the start-up clean-up of leftovers.

#include <gtest/gtest.h>

#include <filesystem>

#include "brain_test_support.hpp"
#include "model_library_support.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;
using testing::kServedModel;
using testing::Library;

// Each test gets a fresh library holding one model, written straight to disk as plaintext, and
// asks the manager for a path to run it from. After seal() only the encrypted package is left, so
// the manager has to decrypt into its runtime folder and hand out a lease with the copy. The lease
// wipes that copy when told to or when dropped. Files that no lease covers any more are left to
// the start-up clean-up, which the last test runs over a prepared mix of files, folders and links.
class RuntimeCopiesTest : public ::testing::Test {
 protected:
  RuntimeCopiesTest()
      : content_(testing::pattern(testing::kMiB + 3)),
        library_(testing::catalog_serving("http://127.0.0.1:9/unused", content_)) {
    testing::write_bytes(library_.plaintext(), content_);
  }

  // A failed ASSERT here only leaves seal(), not the test that called it, so the test would carry
  // on with an unsealed model.
  void seal() {
    auto sealed = library_.manager->seal_model_encrypted(kServedModel, RemovePlaintext::Yes);
    ASSERT_TRUE(sealed) << sealed.error().message();
  }
  fs::path runtime() const { return library_.manager->runtime_dir(); }

  // Must stay declared before library_: members are built in this order, and library_'s catalog is
  // made from content_.
  base::Bytes content_;
  Library library_;
};

TEST_F(RuntimeCopiesTest, SealedModelGivesDistinctPrivateCopiesThatTheirLeasesWipe) {
  seal();
  auto first = library_.manager->prepare_runtime_model(kServedModel);
  auto second = library_.manager->prepare_runtime_model(kServedModel);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->lease && second->lease);
  EXPECT_NE(first->path, second->path);
  for (const auto* copy : {&*first, &*second}) {
    EXPECT_EQ(copy->path.parent_path(), runtime());
    EXPECT_TRUE(copy->path.filename().string().starts_with("dovra-tavrix-nano-"));
    EXPECT_EQ(copy->path.extension(), ".runtime");
    EXPECT_EQ(testing::mode_of(copy->path), 0600U);
    EXPECT_EQ(testing::read_bytes(copy->path), content_);
  }
  EXPECT_EQ(testing::mode_of(runtime()), 0700U);

  // A hard link shows the copy's blocks were zeroed before the name went.
  fs::create_hard_link(first->path, library_.dir / "witness");
  first->lease->cleanup();
  EXPECT_TRUE(first->lease->wiped());
  EXPECT_FALSE(fs::exists(first->path));
  // The full length matters: a copy that was truncated instead of overwritten would read back
  // empty through the link and fail here.
  EXPECT_EQ(testing::read_bytes(library_.dir / "witness"), base::Bytes(content_.size(), 0));
  // Once only: a file that appears at the path later is not touched by the lease again.
  testing::write_bytes(first->path, {1, 2, 3});
  first->lease->cleanup();
  first->lease.reset();
  EXPECT_TRUE(fs::exists(first->path));

  const fs::path second_path = second->path;
  second.value().lease.reset();  // dropping the lease wipes too
  EXPECT_FALSE(fs::exists(second_path));
}

TEST_F(RuntimeCopiesTest, PlaintextOnlyIsUsedInPlaceAndMissingModelsFail) {
  auto plain = library_.manager->prepare_runtime_model(kServedModel);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->path, library_.plaintext());
  // Without a lease nothing wipes the file later, which matters because this path is the installed
  // model itself.
  EXPECT_FALSE(plain->lease);

  // The two failures differ: this id is in the catalog but has no file, while "x" is not known at
  // all.
  EXPECT_EQ(library_.manager->prepare_runtime_model("dovra-tavrix-core").error().message(),
            "Model not installed on disk: dovra-tavrix-core");
  EXPECT_EQ(library_.manager->prepare_runtime_model("x").error().message(), "Model not found: x");
  EXPECT_TRUE(testing::file_names(runtime()).empty());
}

TEST_F(RuntimeCopiesTest, FailedDecryptionLeavesNoCopy) {
  seal();
  base::Bytes package = testing::read_bytes(library_.package());
  package[package.size() - 1] ^= 1;  // the final record's tag
  testing::write_bytes(library_.package(), package);
  auto broken = library_.manager->prepare_runtime_model(kServedModel);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), BrainErrorKind::Crypto);
  EXPECT_TRUE(testing::file_names(runtime()).empty());

  // The package is still damaged here, yet the missing key is what gets reported.
  fs::remove(library_.manager->key_store().model_key_path(kServedModel));
  EXPECT_EQ(library_.manager->prepare_runtime_model(kServedModel).error().message(),
            "Model crypto error: Keystore error: No sealed encryption key found for model "
            "dovra-tavrix-nano");
}

// A runtime folder that is a link to another folder is neither restricted nor written through.
TEST_F(RuntimeCopiesTest, RuntimeFolderThatIsALinkIsRefused) {
  seal();
  const fs::path elsewhere = library_.dir / "elsewhere";
  fs::create_directory(elsewhere);
  // Unlike the 0700 set on a real runtime folder, so a permission change that went through the
  // link would show.
  fs::permissions(elsewhere, fs::perms(0755));
  fs::remove_all(runtime());
  fs::create_directory_symlink(elsewhere, runtime());

  auto refused = library_.manager->prepare_runtime_model(kServedModel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), BrainErrorKind::Crypto);
  EXPECT_EQ(testing::mode_of(elsewhere), 0755U);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RuntimeCopiesTest, StartUpCleanUpRemovesLeftoversAndFollowsNoLink) {
  seal();
  const fs::path vault = library_.manager->vault_dir();
  const fs::path keys = library_.manager->key_store().keys_dir();
  const fs::path outside = library_.dir / "outside.bin";
  testing::write_bytes(outside, {9, 9, 9});
  // Copies of an earlier run, a folder and a link there.
  testing::write_bytes(runtime() / "dovra-tavrix-nano-old.runtime", content_);
  // The name fits no pattern of a runtime copy, yet it must go too: regular files in this folder
  // are removed whatever they are called.
  testing::write_bytes(runtime() / "anything", {1});
  fs::create_directory(runtime() / "kept-folder");
  fs::create_symlink(outside, runtime() / "link");
  // Interrupted writers: a seal's temporary packages, temporary key files.
  testing::write_bytes(vault / "dovra-tavrix-nano-1.0.0.tvm.0011223344556677.tmp", {1});
  testing::write_bytes(vault / "dovra-tavrix-nano-1.0.0.tvm.tmp", {1});
  testing::write_bytes(keys / "dovra-tavrix-nano.key.enc.0011223344556677.tmp", {1});
  testing::write_bytes(keys / "master.key.8899aabbccddeeff.tmp", {1});
  // This form has a leading dot and its random part after "tmp", so a check for names ending in
  // ".tmp" would miss it.
  testing::write_bytes(keys / ".dovra-tavrix-core.key.enc.tmp-0102030405060708", {1});
  fs::create_symlink(outside, vault / "linked.tmp");

  library_.manager->cleanup_stale_runtime_files();
  // The folder and the link are still there, as the next lines check; file_names leaves both out.
  EXPECT_TRUE(testing::file_names(runtime()).empty());
  EXPECT_TRUE(fs::is_directory(runtime() / "kept-folder"));
  EXPECT_TRUE(fs::is_symlink(runtime() / "link"));
  EXPECT_TRUE(fs::is_symlink(vault / "linked.tmp"));
  EXPECT_EQ(testing::read_bytes(outside), (base::Bytes{9, 9, 9}));
  EXPECT_EQ(testing::file_names(vault), std::vector<std::string>{"dovra-tavrix-nano-1.0.0.tvm"});
  EXPECT_EQ(testing::file_names(keys),
            (std::vector<std::string>{"dovra-tavrix-nano.key.enc", "master.key"}));
  EXPECT_EQ(library_.open_package(), content_);

  // A runtime folder swapped for a link: the folder it points to is left alone.
  const fs::path elsewhere = library_.dir / "elsewhere";
  fs::create_directory(elsewhere);
  testing::write_bytes(elsewhere / "user-file", {7});
  // remove_all deletes the link inside the folder without following it, so outside.bin is not
  // touched.
  fs::remove_all(runtime());
  fs::create_directory_symlink(elsewhere, runtime());
  library_.manager->cleanup_stale_runtime_files();
  // In a real runtime folder this regular file would have been removed, as "anything" was, so its
  // survival shows the link was not followed.
  EXPECT_EQ(testing::read_bytes(elsewhere / "user-file"), base::Bytes{7});
}

}  // namespace
}  // namespace tavrix::brain
