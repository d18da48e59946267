#include "connection.hpp"
#include "schema.hpp"

namespace tavrix::memory {

TavrixMemory::TavrixMemory(std::filesystem::path db_path, std::filesystem::path key_path,
                           std::shared_ptr<Connection> conn)
    : db_path_(std::move(db_path)), key_path_(std::move(key_path)), conn_(std::move(conn)) {}

MemoryResult<TavrixMemory> TavrixMemory::open(const std::filesystem::path& db_path,
                                              const std::filesystem::path& key_path) {
  auto db =
      base::Database::open(db_path, base::SqliteOpen::ReadWriteCreate, std::chrono::seconds(5));
  if (!db) return std::unexpected(sqlite_error(db.error()));
  for (std::string_view statement : kSchemaStatements) {
    // On failure the connection closes when `db` goes out of scope.
    if (auto ran = db->exec(statement); !ran) return std::unexpected(sqlite_error(ran.error()));
  }

  TavrixMemory store(db_path, key_path, std::make_shared<Connection>(std::move(*db)));
  // The key exists before any other operation can run, so later uses only read it.
  if (auto key = store.ensure_key(); !key) return std::unexpected(std::move(key).error());
  return store;
}

}  // namespace tavrix::memory
