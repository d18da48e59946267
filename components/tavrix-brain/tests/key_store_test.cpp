#include "tavrix/brain/key_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <thread>
#include <vector>

#include "brain_test_support.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::brain {
namespace {

namespace fs = std::filesystem;

base::Bytes model_key(std::uint8_t seed) {
  return base::Bytes(32, seed);
}

class KeyStoreTest : public ::testing::Test {
 protected:
  KeyStoreTest() : store_(dir_ / "vault" / "keys") { fs::create_directories(store_.keys_dir()); }

  fs::path master_path() const { return store_.keys_dir() / "master.key"; }
  base::Bytes load(std::string_view id) const {
    auto key = store_.load_model_key(id);
    if (!key) {
      ADD_FAILURE() << key.error().message();
      return {};
    }
    return base::Bytes(key->view().begin(), key->view().end());
  }

  tavrix::testing::TempDir dir_;
  PlatformKeyStore store_;
};

TEST_F(KeyStoreTest, CreatesTheMasterKeyOnceAndReadsItBack) {
  auto first = store_.get_or_create_master_key();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->backend, "restricted_local_keystore");
  EXPECT_EQ(first->key.size(), 32U);
  EXPECT_EQ(testing::read_bytes(master_path()),
            base::Bytes(first->key.view().begin(), first->key.view().end()));
  EXPECT_EQ(testing::mode_of(master_path()), 0600U);

  auto second = store_.get_or_create_master_key();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::ranges::equal(second->key.view(), first->key.view()));
  // Nothing but the key itself is left in the folder.
  std::vector<fs::path> entries(fs::directory_iterator(store_.keys_dir()), {});
  EXPECT_EQ(entries, std::vector<fs::path>{master_path()});
}

TEST_F(KeyStoreTest, ReplacesAMasterKeyOfTheWrongLengthButNotAnUnreadableOne) {
  testing::write_bytes(master_path(), base::Bytes(31, 7));
  auto replaced = store_.get_or_create_master_key();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(testing::read_bytes(master_path()).size(), 32U);

  // Once a model key is wrapped under it, a damaged master key is kept for inspection: a new
  // one would make every wrapped key unreadable.
  ASSERT_TRUE(store_.wrap_and_store_model_key("m", model_key(1)));
  testing::write_bytes(master_path(), base::Bytes(33, 7));
  const std::string refusal =
      "Keystore error: Invalid master key length (wrapped model keys exist)";
  auto master = store_.get_or_create_master_key();
  ASSERT_FALSE(master);
  EXPECT_EQ(master.error().message(), refusal);
  auto loaded = store_.load_model_key("m");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), refusal);
  EXPECT_EQ(testing::read_bytes(master_path()), base::Bytes(33, 7));
  fs::remove(store_.model_key_path("m"));

  fs::remove(master_path());
  fs::create_directory(master_path());
  auto unreadable = store_.get_or_create_master_key();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), ModelCryptoErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(master_path()));
}

TEST_F(KeyStoreTest, ReadsAMasterKeyBehindALinkAndNeverReplacesADanglingOne) {
  const fs::path elsewhere = dir_ / "master-elsewhere.key";
  testing::write_bytes(elsewhere, base::Bytes(32, 9));
  fs::create_symlink(elsewhere, master_path());
  auto master = store_.get_or_create_master_key();
  ASSERT_TRUE(master) << master.error().message();
  EXPECT_EQ(base::Bytes(master->key.view().begin(), master->key.view().end()), base::Bytes(32, 9));

  fs::remove(elsewhere);
  auto dangling = store_.get_or_create_master_key();
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind(), ModelCryptoErrorKind::Io);
  EXPECT_TRUE(fs::is_symlink(master_path()));
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(KeyStoreTest, WrapsIntoASixtyByteFileAndUnwraps) {
  auto label = store_.wrap_and_store_model_key("dovra-tavrix-core", model_key(0x42));
  ASSERT_TRUE(label) << label.error().message();
  EXPECT_EQ(*label, "restricted_local_keystore");

  const fs::path file = store_.keys_dir() / "dovra-tavrix-core.key.enc";
  EXPECT_EQ(store_.model_key_path("dovra-tavrix-core"), file);
  EXPECT_EQ(fs::file_size(file), 60U);
  EXPECT_EQ(testing::mode_of(file), 0600U);
  EXPECT_EQ(load("dovra-tavrix-core"), model_key(0x42));

  // Re-wrapping replaces the file whole; no temporary file stays behind.
  ASSERT_TRUE(store_.wrap_and_store_model_key("dovra-tavrix-core", model_key(0x43)));
  EXPECT_EQ(load("dovra-tavrix-core"), model_key(0x43));
  EXPECT_EQ(std::distance(fs::directory_iterator(store_.keys_dir()), {}), 2);
}

TEST(KeyFileName, SanitisesEveryCharacterButLettersDigitsAndHyphens) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"dovra-tavrix-core", "dovra-tavrix-core"},
      {"a/b c", "a_b_c"},
      {"../../etc/passwd", "______etc_passwd"},
      {"mod\xC3\xA9l-\xF0\x9F\x98\x80", "mod_l-_"},  // one underscore per non-ASCII character
      {"Model_1.gguf", "Model_1_gguf"},
  };
  for (auto [id, stem] : cases) EXPECT_EQ(sanitize_key_file_stem(id), stem) << id;
}

TEST_F(KeyStoreTest, LoadFailures) {
  auto missing = store_.load_model_key("dovra-tavrix-nano");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Keystore error: No sealed encryption key found for model dovra-tavrix-nano");
  EXPECT_FALSE(fs::exists(master_path()));  // looking for a key creates no master key

  ASSERT_TRUE(store_.wrap_and_store_model_key("m", model_key(1)));
  const base::Bytes wrapped = testing::read_bytes(store_.model_key_path("m"));
  const struct {
    std::size_t length;
    const char* message;
  } lengths[] = {
      {0, "Keystore error: Corrupted wrapped key file"},
      {43, "Keystore error: Corrupted wrapped key file"},
      {44, "AEAD authentication/decryption failed (corrupted or tampered package or wrong key)"},
      {59, "AEAD authentication/decryption failed (corrupted or tampered package or wrong key)"},
  };
  for (const auto& c : lengths) {
    testing::write_bytes(
        store_.model_key_path("m"),
        base::Bytes(wrapped.begin(), wrapped.begin() + static_cast<std::ptrdiff_t>(c.length)));
    auto result = store_.load_model_key("m");
    ASSERT_FALSE(result) << c.length;
    EXPECT_EQ(result.error().message(), c.message) << c.length;
  }
}

// The model id is bound to the wrapped key: a file under another model's name never opens.
TEST_F(KeyStoreTest, KeyFileOfAnotherModelFailsAuthentication) {
  ASSERT_TRUE(store_.wrap_and_store_model_key("dovra-tavrix-core", model_key(1)));
  fs::rename(store_.model_key_path("dovra-tavrix-core"),
             store_.model_key_path("dovra-tavrix-nano"));
  auto renamed = store_.load_model_key("dovra-tavrix-nano");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind(), ModelCryptoErrorKind::Aead);

  // Two ids with one file name share the file; only the writer's id opens it.
  ASSERT_TRUE(store_.wrap_and_store_model_key("a/b", model_key(2)));
  EXPECT_EQ(load("a/b"), model_key(2));
  auto other = store_.load_model_key("a_b");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), ModelCryptoErrorKind::Aead);
}

TEST_F(KeyStoreTest, AnotherMasterKeyCannotUnwrap) {
  ASSERT_TRUE(store_.wrap_and_store_model_key("m", model_key(1)));
  testing::write_bytes(master_path(), base::Bytes(32, 0x99));
  auto result = store_.load_model_key("m");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ModelCryptoErrorKind::Aead);
}

TEST_F(KeyStoreTest, DeletesAKeyAndIgnoresAMissingOne) {
  ASSERT_TRUE(store_.wrap_and_store_model_key("m", model_key(1)));
  store_.delete_model_key("m");
  EXPECT_FALSE(fs::exists(store_.model_key_path("m")));
  store_.delete_model_key("never-stored");
  EXPECT_TRUE(fs::exists(master_path()));
}

TEST(KeyStoreFolder, WrappingWithoutTheKeysFolderFails) {
  tavrix::testing::TempDir dir;
  PlatformKeyStore store(dir / "missing" / "keys");
  auto result = store.wrap_and_store_model_key("m", model_key(1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ModelCryptoErrorKind::Io);
}

// Eight first users at once: one master key is stored and every wrapped key opens with it.
TEST(KeyStoreConcurrency, ConcurrentFirstUsersShareOneMasterKey) {
  for (int round = 0; round < 5; ++round) {
    tavrix::testing::TempDir dir;
    PlatformKeyStore store(dir.path());
    std::vector<std::jthread> threads;
    threads.reserve(8);
    std::array<bool, 8> wrapped{};  // one element per thread
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&store, &wrapped, i] {
        wrapped[i] = store
                         .wrap_and_store_model_key("model-" + std::to_string(i),
                                                   model_key(static_cast<std::uint8_t>(i)))
                         .has_value();
      });
    }
    threads.clear();

    EXPECT_EQ(std::ranges::count(wrapped, true), 8);
    EXPECT_EQ(testing::read_bytes(dir / "master.key").size(), 32U);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 9);  // no temporary files
    for (int i = 0; i < 8; ++i) {
      auto key = store.load_model_key("model-" + std::to_string(i));
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_TRUE(std::ranges::equal(key->view(), model_key(static_cast<std::uint8_t>(i))));
    }
  }
}

}  // namespace
}  // namespace tavrix::brain
