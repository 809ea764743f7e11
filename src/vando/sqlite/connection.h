// A SQLite connection as the database worker thread sees it: opened with the connection
// settings of the file store, with a cache of prepared statements, and small typed helpers for
// binding parameters and reading columns. Used only on the worker thread that owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vando/error/result.h"
#include "vando/sqlite/sqlite_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vando::sqlite {

struct ConnectionSettings {
  // The database file; a relative path is relative to the working directory. Taken as a
  // plain file name, never as a URI.
  std::string path;
  // SQLite's open flags (SQLITE_OPEN_*).
  int flags;
};

// Busy timeout of every connection, in milliseconds.
inline constexpr int kBusyTimeoutMs = 5000;

// A statement from the cache, in use: reset and unbound again when this object goes.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds `bytes` without copying them: they must stay alive and unchanged until the statement
  // has been stepped for the last time with this binding (or rebound).
  Result<void, SqliteError> bind_blob(const char* name, std::span<const std::uint8_t> bytes);
  Result<void, SqliteError> bind_int64(const char* name, std::int64_t value);
  Result<void, SqliteError> bind_int64(int position, std::int64_t value);
  // Binds `text` without copying it, under the same rule as bind_blob.
  Result<void, SqliteError> bind_text(int position, std::string_view text);

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool, SqliteError> step();
  // Steps until done (a statement that returns no rows).
  Result<void, SqliteError> execute();

  // The storage class of column `i` of the current row: SQLITE_INTEGER, SQLITE_FLOAT,
  // SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL. Ask before reading the value: reading it as another
  // class may convert it.
  int column_type(int i) const noexcept;
  // Column `i` of the current row as a BLOB (view valid until the next step or reset). NULL
  // and every other storage class fail with the column-type error.
  Result<std::span<const std::uint8_t>, SqliteError> column_blob(int i) const;
  // Column `i` as an integer; a non-integer fails with the column-type error.
  Result<std::int64_t, SqliteError> column_int64(int i) const;
  // Column `i` as an unsigned 64-bit count; a negative integer fails with the range error.
  Result<std::uint64_t, SqliteError> column_uint64(int i) const;

 private:
  SqliteError error(int rc) const;
  Result<void, SqliteError> check_bind(int rc) const;
  int parameter(const char* name) const;
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  // Opens the database with `settings.flags`, the default VFS and no journal-mode change, then
  // turns on extended result codes, sets the busy timeout and turns foreign-key enforcement on.
  // The file must be a SQLite database (or empty, or new): one that is not fails here.
  static Result<std::unique_ptr<Connection>, SqliteError> open(const ConnectionSettings& settings);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const noexcept { return db_; }

  // How long a statement waits for a lock held by another connection before it fails with
  // SQLITE_BUSY: kBusyTimeoutMs unless changed; 0 fails at once. Setting the timeout in force
  // costs nothing.
  void set_busy_timeout(int milliseconds) noexcept;
  int busy_timeout() const noexcept { return busy_timeout_ms_; }

  // Runs one statement without parameters and without the cache (table creation, and what runs
  // once).
  Result<void, SqliteError> execute_uncached(const char* sql);
  // Runs one statement without parameters through the cache, and resets it before returning
  // (transaction control: a statement left pending would hold up COMMIT or be aborted by
  // ROLLBACK).
  Result<void, SqliteError> execute_cached(std::string_view sql);

  // The statement for `sql`, compiled on its first use on this connection.
  Result<Statement, SqliteError> prepare_cached(std::string_view sql);

 private:
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  sqlite3* db_;
  int busy_timeout_ms_ = kBusyTimeoutMs;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
};

}  // namespace vando::sqlite
