#pragma once

#include <array>
#include <string_view>

namespace tavrix::memory {

// The schema batch, run statement by statement on every open; everything is created only when
// missing, so the batch is safe on an existing database and no schema version is kept.
//
// Two additions serve recall on large stores: the full-text table keeps prefix indexes for 2-, 3-
// and 4-character prefixes (recall queries are prefix queries), and idx_memories_rank serves the
// "most important, then newest" order of the recall top-up. Neither changes a result.
//
// secure_delete is a setting of the connection, not of the file: content that is deleted or
// replaced is overwritten with zeros, so removed memories leave no readable words behind. Some
// builds of SQLite (Debian's) have it on by default; others do not, so it is set here.
inline constexpr std::array<std::string_view, 11> kSchemaStatements = {
    "PRAGMA journal_mode = WAL;",
    "PRAGMA synchronous = NORMAL;",
    "PRAGMA secure_delete = ON;",
    "CREATE TABLE IF NOT EXISTS memories ("
    " id TEXT PRIMARY KEY,"
    " category TEXT NOT NULL,"
    " tags TEXT NOT NULL,"
    " nonce BLOB NOT NULL,"
    " ciphertext BLOB NOT NULL,"
    " importance REAL NOT NULL,"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL);",
    "CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5("
    "id UNINDEXED, category, tags, searchable_text,"
    " tokenize='porter unicode61', prefix='2 3 4');",
    "CREATE TABLE IF NOT EXISTS conversation_turns ("
    " id TEXT PRIMARY KEY,"
    " session_id TEXT NOT NULL,"
    " role TEXT NOT NULL,"
    " nonce BLOB NOT NULL,"
    " ciphertext BLOB NOT NULL,"
    " metadata_json TEXT NOT NULL,"
    " created_at TEXT NOT NULL);",
    "CREATE INDEX IF NOT EXISTS idx_turns_session ON conversation_turns (session_id, created_at);",
    "CREATE TABLE IF NOT EXISTS preferences ("
    " key TEXT PRIMARY KEY,"
    " value TEXT NOT NULL,"
    " updated_at TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS learned_patterns ("
    " id TEXT PRIMARY KEY,"
    " pattern_type TEXT NOT NULL,"
    " trigger_key TEXT NOT NULL UNIQUE,"
    " nonce BLOB NOT NULL,"
    " ciphertext BLOB NOT NULL,"
    " repeat_count INTEGER NOT NULL DEFAULT 1,"
    " approved_automation INTEGER NOT NULL DEFAULT 0,"
    " updated_at TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS task_checkpoints ("
    " task_id TEXT PRIMARY KEY,"
    " status TEXT NOT NULL,"
    " nonce BLOB NOT NULL,"
    " ciphertext BLOB NOT NULL,"
    " updated_at TEXT NOT NULL);",
    "CREATE INDEX IF NOT EXISTS idx_memories_rank ON memories (importance, updated_at);",
};

}  // namespace tavrix::memory
