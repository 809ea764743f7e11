/*
 * Wraps SQLite's C calls so that each failure comes back as a SqliteError value. Opening
 * configures a connection and proves the file readable; after that, SQL text is compiled once,
 * kept in the connection's cache and lent out as a Statement. A caller binds parameters, steps,
 * and reads columns of the current row, and the Statement's destruction readies the compiled form
 * for its next borrower. The connection owns the compiled statements, so it must outlive each
 * Statement lent from it.
 */
#include "vando/sqlite/connection.h"

#include <sqlite3.h>

#include <limits>
#include <string>

namespace vando::sqlite {

namespace {
// Names the storage class for column-type errors; SQLITE_NULL falls to the default.
std::string_view storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}
}  // namespace

// Statement

Statement::~Statement() {
  // A moved-from Statement holds null and must not reset what its successor is using.
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    // Resetting alone keeps the bindings, which may point at caller memory that is about to go.
    sqlite3_clear_bindings(stmt_);
  }
}

SqliteError Statement::error(int rc) const {
  return SqliteError::from_connection(sqlite3_db_handle(stmt_), rc);
}

Result<void, SqliteError> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

// The name includes its prefix, as in ":schema". An unknown name gives 0, and since positions
// start at 1, binding to it fails with SQLITE_RANGE through check_bind.
int Statement::parameter(const char* name) const {
  return sqlite3_bind_parameter_index(stmt_, name);
}

Result<void, SqliteError> Statement::bind_blob(const char* name,
                                               std::span<const std::uint8_t> bytes) {
  // SQLite takes the length as an int, so a larger size must be refused before the cast below.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(SqliteError::from_code(SQLITE_TOOBIG, "string or blob too big"));
  }
  // An empty span may have no data pointer; SQLite stores NULL for a null pointer, so point
  // at something for an empty BLOB.
  static const std::uint8_t kEmpty = 0;
  // The placeholder byte is static because SQLITE_STATIC makes SQLite keep the pointer after this
  // call returns.
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  return check_bind(sqlite3_bind_blob(stmt_, parameter(name), data, static_cast<int>(bytes.size()),
                                      SQLITE_STATIC));
}

Result<void, SqliteError> Statement::bind_int64(const char* name, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, parameter(name), value));
}

// Positions count from 1, unlike column indexes, which count from 0.
Result<void, SqliteError> Statement::bind_int64(int position, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, position, value));
}

Result<void, SqliteError> Statement::bind_text(int position, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(SqliteError::from_code(SQLITE_TOOBIG, "string or blob too big"));
  }
  // As for BLOBs: a null pointer would bind NULL.
  const char* data = text.empty() ? "" : text.data();
  return check_bind(
      sqlite3_bind_text(stmt_, position, data, static_cast<int>(text.size()), SQLITE_STATIC));
}

Result<bool, SqliteError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Everything else is an error, including SQLITE_BUSY once the busy timeout has run out.
  return std::unexpected(error(rc));
}

Result<void, SqliteError> Statement::execute() {
  for (;;) {
    bool row = VANDO_TRY(step());
    if (!row) return {};
  }
}

int Statement::column_type(int i) const noexcept { return sqlite3_column_type(stmt_, i); }

Result<std::span<const std::uint8_t>, SqliteError> Statement::column_blob(int i) const {
  int type = sqlite3_column_type(stmt_, i);
  if (type != SQLITE_BLOB) {
    const char* name = sqlite3_column_name(stmt_, i);
    return std::unexpected(
        SqliteError::invalid_column_type(i, name ? name : "", storage_class(type), "BLOB"));
  }
  const void* data = sqlite3_column_blob(stmt_, i);
  int size = sqlite3_column_bytes(stmt_, i);
  // A zero-length BLOB also comes back as a null pointer, but with size 0, and becomes an empty
  // span.
  if (data == nullptr && size > 0) {
    // Out of memory while fetching the value.
    return std::unexpected(error(sqlite3_errcode(sqlite3_db_handle(stmt_))));
  }
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data),
                                       static_cast<std::size_t>(size));
}

Result<std::int64_t, SqliteError> Statement::column_int64(int i) const {
  int type = sqlite3_column_type(stmt_, i);
  if (type != SQLITE_INTEGER) {
    const char* name = sqlite3_column_name(stmt_, i);
    return std::unexpected(
        SqliteError::invalid_column_type(i, name ? name : "", storage_class(type), "INTEGER"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<std::uint64_t, SqliteError> Statement::column_uint64(int i) const {
  std::int64_t v = VANDO_TRY(column_int64(i));
  // Without this check, -1 would be cast to 18446744073709551615.
  if (v < 0) {
    return std::unexpected(
        SqliteError::integer_out_of_range(std::to_string(v), "an unsigned 64-bit count"));
  }
  return static_cast<std::uint64_t>(v);
}

// Connection

Result<std::unique_ptr<Connection>, SqliteError> Connection::open(
    const ConnectionSettings& settings) {
  // A name beginning with "file:" would be read as a URI where URIs are on by default; a
  // leading "./" keeps it a plain file name.
  std::string path = settings.path;
  // For example, "file:a.db" becomes "./file:a.db", the same file in the working directory.
  if (path.starts_with("file:")) path.insert(0, "./");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, settings.flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; the error is read from it before
    // it is closed.
    SqliteError e = SqliteError::from_connection(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  // From here the Connection owns the handle, so the early returns below close it.
  std::unique_ptr<Connection> connection(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  // Must equal the initial busy_timeout_ms_, or set_busy_timeout would skip a change that is
  // needed.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  int enabled = 0;
  rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled);
  if (rc != SQLITE_OK) return std::unexpected(SqliteError::from_connection(db, rc));
  // Opening is lazy; reading the schema now makes a file that is not a database fail here
  // rather than at the first statement.
  Statement probe = VANDO_TRY(connection->prepare_cached("SELECT COUNT(*) FROM sqlite_schema"));
  VANDO_TRY(probe.execute());
  return connection;
}

Connection::~Connection() {
  // Statements are finalized first, because sqlite3_close_v2 keeps the database open while any
  // remain.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

void Connection::set_busy_timeout(int milliseconds) noexcept {
  if (milliseconds == busy_timeout_ms_) return;
  sqlite3_busy_timeout(db_, milliseconds);
  busy_timeout_ms_ = milliseconds;
}

Result<void, SqliteError> Connection::execute_uncached(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(SqliteError::from_connection(db_, rc));
  Result<void, SqliteError> ran;
  for (;;) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) continue;
    // The error is captured before finalizing, while the connection still describes this failure.
    if (rc != SQLITE_DONE) ran = std::unexpected(SqliteError::from_connection(db_, rc));
    break;
  }
  sqlite3_finalize(stmt);
  return ran;
}

Result<void, SqliteError> Connection::execute_cached(std::string_view sql) {
  Statement stmt = VANDO_TRY(prepare_cached(sql));
  return stmt.execute();
}

Result<Statement, SqliteError> Connection::prepare_cached(std::string_view sql) {
  // The key is the exact SQL text, so two live Statements for the same text would share one cursor
  // and one set of bindings.
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed because a string_view need not end in a null character.
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(SqliteError::from_connection(db_, rc));
    // Only a successful compilation is cached, so text that failed is compiled again at the next
    // request.
    it = cache_.emplace(std::string(sql), stmt).first;
  }
  return Statement(it->second);
}

}  // namespace vando::sqlite
