// Opening the store: schema, journal mode, the key file and field encryption.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "field_cipher.hpp"
#include "store_fixture.hpp"
#include "tavrix/base/crypto.hpp"
#include "tavrix/base/encoding.hpp"

namespace tavrix::memory::testing {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

base::Bytes from_hex(std::string_view hex) {
  return base::hex_decode(hex).value();
}

using OpenTest = StoreTest;

TEST_F(OpenTest, CreatesTheSchemaInWalModeAndReopensWithoutChanges) {
  auto db = raw();
  EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
  for (const char* name : {"memories", "memories_fts", "conversation_turns", "preferences",
                           "learned_patterns", "task_checkpoints", "idx_turns_session"}) {
    EXPECT_EQ(
        db.count(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + name + "'"), 1)
        << name;
  }
  EXPECT_EQ(db.text("SELECT sql FROM sqlite_master WHERE name = 'memories_fts'")
                    .value_or("")
                    .find("tokenize='porter unicode61'") != std::string::npos,
            true);
  EXPECT_EQ(db.text("SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk, "
                    "' ') FROM pragma_table_info('learned_patterns')"),
            "id:TEXT:0:1 pattern_type:TEXT:1:0 trigger_key:TEXT:1:0 nonce:BLOB:1:0 "
            "ciphertext:BLOB:1:0 repeat_count:INTEGER:1:0 approved_automation:INTEGER:1:0 "
            "updated_at:TEXT:1:0");

  ASSERT_TRUE(store().set_preference("owner_name", "Ada"));
  add("kept across a reopen");
  const auto schema = db.text("SELECT group_concat(sql, ';') FROM sqlite_master");
  reopen();
  EXPECT_EQ(db.text("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
  EXPECT_EQ(store().get_preference("owner_name").value(), "Ada");
  EXPECT_EQ(store().list_memories(10).value().at(0).content, "kept across a reopen");
}

TEST_F(OpenTest, AnUnusablePathFailsWithSqlite) {
  auto opened = TavrixMemory::open(dir_ / "missing" / "dir" / "db.sqlite", key_path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), MemoryErrorKind::Sqlite);
  EXPECT_TRUE(opened.error().message().starts_with("SQLite error: "));
}

TEST_F(OpenTest, TheKeyFileIsCreatedOnceWithOwnerOnlyMode) {
  struct stat info {};
  ASSERT_EQ(::stat(key_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(info.st_size, 32);
  const std::string key = read_all(key_path());

  reopen();
  auto again = store().ensure_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(std::string(again->view().begin(), again->view().end()), key);
  EXPECT_EQ(read_all(key_path()), key);
  // No temporary file is left beside the key.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos);
  }
}

TEST_F(OpenTest, AKeyFileOfAnotherLengthIsRefusedAndLeftUntouched) {
  const std::string good = read_all(key_path());
  const auto sealed = store().encrypt_field("written under the first key").value();
  for (const std::string& bad : {std::string(), std::string(31, 'k'), std::string(33, 'k')}) {
    SCOPED_TRACE(bad.size());
    write_all(key_path(), bad);
    auto opened = TavrixMemory::open(db_path(), key_path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), MemoryErrorKind::Io);
    EXPECT_TRUE(opened.error().message().starts_with("I/O error: "));
    auto encrypted = store().encrypt_field("x");
    ASSERT_FALSE(encrypted);
    EXPECT_EQ(encrypted.error().kind(), MemoryErrorKind::Io);
    EXPECT_EQ(read_all(key_path()), bad);
  }
  write_all(key_path(), good);
  EXPECT_EQ(store().decrypt_field(sealed.nonce, sealed.ciphertext).value(),
            "written under the first key");
}

TEST_F(OpenTest, ARemovedKeyIsReplacedAndOlderFieldsNoLongerDecrypt) {
  const auto sealed = store().encrypt_field("before").value();
  std::filesystem::remove(key_path());
  const auto fresh = store().encrypt_field("after").value();
  struct stat info {};
  ASSERT_EQ(::stat(key_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(store().decrypt_field(fresh.nonce, fresh.ciphertext).value(), "after");
  auto old = store().decrypt_field(sealed.nonce, sealed.ciphertext);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "Encryption/Decryption failure");
}

TEST_F(OpenTest, AnyThirtyTwoByteKeyIsUsedAsItIs) {
  write_all(key_path(), std::string(32, '\0'));
  const auto sealed = store().encrypt_field("zeros").value();
  EXPECT_EQ(read_all(key_path()), std::string(32, '\0'));
  auto plain = open_field(base::Bytes(32, 0), sealed.nonce, sealed.ciphertext);
  EXPECT_EQ(plain.value(), "zeros");
}

TEST_F(OpenTest, AKeyBehindALinkIsReadThroughItAndADanglingLinkIsNeverReplaced) {
  const std::filesystem::path elsewhere = dir_ / "kept-elsewhere.key";
  std::filesystem::rename(key_path(), elsewhere);
  std::filesystem::create_symlink(elsewhere, key_path());
  const std::string kept = read_all(elsewhere);
  const auto sealed = store().encrypt_field("linked").value();
  EXPECT_EQ(open_field(base::as_bytes(kept), sealed.nonce, sealed.ciphertext).value(), "linked");
  EXPECT_TRUE(std::filesystem::is_symlink(key_path()));

  // The target is gone (an unmounted drive, say): an I/O error, and the link stays as it was.
  std::filesystem::remove(elsewhere);
  auto encrypted = store().encrypt_field("x");
  ASSERT_FALSE(encrypted);
  EXPECT_EQ(encrypted.error().kind(), MemoryErrorKind::Io);
  EXPECT_TRUE(std::filesystem::is_symlink(key_path()));
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

TEST_F(OpenTest, UsersRacingToCreateTheKeyAllEndUpWithTheSameOne) {
  for (int round = 0; round < 5; ++round) {
    std::filesystem::remove(key_path());
    std::vector<EncryptedField> fields(8);
    std::vector<std::thread> threads;
    for (auto& field : fields) {
      threads.emplace_back([this, &field] { field = store().encrypt_field("race").value(); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& field : fields) {
      EXPECT_EQ(store().decrypt_field(field.nonce, field.ciphertext).value(), "race");
    }
  }
}

// What another program sees with plain SQLite and in the raw file bytes: no stored text in the
// clear, except tags, categories and the index words of memories without secrets.
TEST_F(OpenTest, NoStoredTextIsReadableInTheDatabaseFile) {
  add("Ultramarine, giraffe! memo.", 0.9F, "zoo");
  add("my password is Tr0ub4dor", 0.9F, "login");
  ASSERT_TRUE(store().record_turn("session", "user", "turn text qwertyuiop", base::Json::object()));
  ASSERT_TRUE(store().observe_pattern("workflow", "open_app", "pattern sample zxcvbnm"));
  ASSERT_TRUE(store().save_task_checkpoint("task-1", "running", "checkpoint payload asdfghjkl"));
  const std::vector<std::string> hidden = {"Ultramarine, giraffe! memo.",
                                           "my password is",
                                           "Tr0ub4dor",
                                           "qwertyuiop",
                                           "zxcvbnm",
                                           "asdfghjkl"};

  auto db = raw();
  sqlite3_stmt* tables = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.handle(), "SELECT name FROM sqlite_master WHERE type = 'table'",
                               -1, &tables, nullptr),
            SQLITE_OK);
  std::string everything;
  while (sqlite3_step(tables) == SQLITE_ROW) {
    const std::string table = reinterpret_cast<const char*>(sqlite3_column_text(tables, 0));
    sqlite3_stmt* rows = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.handle(), ("SELECT * FROM \"" + table + "\"").c_str(), -1,
                                 &rows, nullptr),
              SQLITE_OK);
    while (sqlite3_step(rows) == SQLITE_ROW) {
      for (int column = 0; column < sqlite3_column_count(rows); ++column) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(rows, column));
        everything.append(bytes ? bytes : "", sqlite3_column_bytes(rows, column)).push_back('\n');
      }
    }
    sqlite3_finalize(rows);
  }
  sqlite3_finalize(tables);
  EXPECT_NE(everything.find("zoo Ultramarine giraffe memo"), std::string::npos);
  EXPECT_NE(everything.find("login"), std::string::npos);

  std::string file_bytes = read_all(db_path()) + read_all(db_path().string() + "-wal");
  std::ranges::transform(file_bytes, file_bytes.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const std::string& text : hidden) {
    EXPECT_EQ(everything.find(text), std::string::npos) << text;
    std::string lowered = text;
    std::ranges::transform(lowered, lowered.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(file_bytes.find(lowered), std::string::npos) << text;
  }
}

using FieldCipherTest = StoreTest;

// RFC 8439 section 2.8.2: key, nonce and plaintext of the AEAD example. The ciphertext does not
// depend on the associated data; the tag is the one for empty associated data.
TEST_F(FieldCipherTest, MatchesTheRfc8439VectorWithEmptyAssociatedData) {
  const base::Bytes key =
      from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const base::Bytes nonce = from_hex("070000004041424344454647");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const base::Bytes expected = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
      "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "6a23a4681fd59456aea1d29f82477216");

  EXPECT_EQ(base::hex_encode(seal_field(key, nonce, plaintext).value()),
            base::hex_encode(expected));
  write_all(key_path(), std::string(key.begin(), key.end()));
  EXPECT_EQ(store().decrypt_field(nonce, expected).value(), plaintext);
}

TEST_F(FieldCipherTest, EveryTamperedOrMalformedFieldFailsWithCrypto) {
  const auto field = store().encrypt_field("attack at dawn").value();
  ASSERT_EQ(field.nonce.size(), 12U);
  ASSERT_EQ(field.ciphertext.size(), 14U + 16U);

  auto flipped = [](base::Bytes bytes, std::size_t at) {
    bytes.at(at) ^= 0x01;
    return bytes;
  };
  const base::Bytes& n = field.nonce;
  const base::Bytes& c = field.ciphertext;
  struct Case {
    const char* name;
    base::Bytes nonce;
    base::Bytes ciphertext;
  };
  const Case cases[] = {
      {"last tag byte", n, flipped(c, c.size() - 1)},
      {"first tag byte", n, flipped(c, c.size() - 16)},
      {"first text byte", n, flipped(c, 0)},
      {"nonce byte", flipped(n, 5), c},
      {"tag dropped", n, base::Bytes(c.begin(), c.end() - 16)},
      {"15 bytes", n, base::Bytes(c.begin(), c.begin() + 15)},
      {"empty ciphertext", n, {}},
      {"11-byte nonce", base::Bytes(n.begin(), n.end() - 1), c},
      {"13-byte nonce",
       [&] {
         auto b = n;
         b.push_back(0);
         return b;
       }(),
       c},
      {"byte appended", n,
       [&] {
         auto b = c;
         b.push_back(0);
         return b;
       }()},
  };
  for (const Case& bad : cases) {
    auto opened = store().decrypt_field(bad.nonce, bad.ciphertext);
    ASSERT_FALSE(opened) << bad.name;
    EXPECT_EQ(opened.error().kind(), MemoryErrorKind::Crypto) << bad.name;
    EXPECT_EQ(opened.error().message(), "Encryption/Decryption failure") << bad.name;
  }

  // The nonce length is checked before the key file is read.
  std::filesystem::remove(key_path());
  std::filesystem::create_directory(key_path());
  auto unreadable = store().decrypt_field(base::Bytes(11, 0), c);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), MemoryErrorKind::Crypto);
  auto with_key = store().decrypt_field(n, c);
  ASSERT_FALSE(with_key);
  EXPECT_EQ(with_key.error().kind(), MemoryErrorKind::Io);
}

TEST_F(FieldCipherTest, FreshNonceEveryTimeEmptyTextAndNonUtf8Plaintext) {
  const auto a = store().encrypt_field("same text").value();
  const auto b = store().encrypt_field("same text").value();
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);

  const auto empty = store().encrypt_field("").value();
  EXPECT_EQ(empty.ciphertext.size(), 16U);
  EXPECT_EQ(store().decrypt_field(empty.nonce, empty.ciphertext).value(), "");

  const auto key = store().ensure_key().value();
  const base::Bytes nonce(12, 7);
  const auto not_utf8 = seal_field(key.view(), nonce, "\xff\xfe").value();
  auto opened = store().decrypt_field(nonce, not_utf8);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), MemoryErrorKind::Crypto);
}

TEST(MemoryErrorTest, DisplayTexts) {
  EXPECT_EQ(MemoryError::sqlite("disk I/O error").message(), "SQLite error: disk I/O error");
  EXPECT_EQ(MemoryError::io("denied").message(), "I/O error: denied");
  EXPECT_EQ(MemoryError::crypto().message(), "Encryption/Decryption failure");
  EXPECT_EQ(MemoryError::serialization("bad").message(), "Serialization error: bad");
  EXPECT_EQ(MemoryError::sensitive_blocked().message(),
            "Blocked storing sensitive secret/payment/password content in memory");
}

}  // namespace
}  // namespace tavrix::memory::testing
