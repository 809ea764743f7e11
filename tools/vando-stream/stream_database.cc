/*
 * Opens a stream file read-only, checks that its tables exist, and then answers queries for
 * counts, element rows and schema cells. All queries share the one connection that open() hands to
 * the object. A query prepares its statement, binds and steps it, and reads columns, while
 * checked() turns SQLite errors into errors that name the file. Elements are handed to a callback
 * as views of the current row, whereas schema cells are returned as copies.
 */
#include "stream_database.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>
#include <string_view>
#include <utility>

#include "vando/error/basic_error.h"
#include "vando/sqlite/stream_layout.h"

namespace vando::stream_tool {

namespace {

namespace sql = sqlite::sql;

std::unexpected<VANDOError> error(std::string text) {
  return fail(BasicVANDOError::owned(std::move(text)));
}

// The default stands for SQLITE_BLOB, the one storage class of SQLite's five that has no case of
// its own.
std::string_view type_name(int column_type) {
  switch (column_type) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    default:
      return "BLOB";
  }
}

std::string_view table_words(SchemaTable table) {
  return table == SchemaTable::State ? "state schema" : "output schema";
}

}  // namespace

Result<StreamDatabase> StreamDatabase::open(const std::string& path) {
  Result<std::unique_ptr<sqlite::Connection>, sqlite::SqliteError> connection =
      sqlite::Connection::open(sqlite::ConnectionSettings{path, SQLITE_OPEN_READONLY});
  if (!connection) {
    // Opening also reads the file's schema: a file that SQLite opened but cannot read as a
    // database fails there, with another code than SQLITE_CANTOPEN.
    const sqlite::SqliteError& e = connection.error();
    // Only SQLITE_CANTOPEN gives "cannot open"; other SQLite codes, and errors of another kind,
    // give "cannot read".
    const bool opened =
        e.kind() != sqlite::SqliteError::Kind::Sqlite || e.primary_code() != SQLITE_CANTOPEN;
    return error(fmt::format("cannot {} '{}': {}", opened ? "read" : "open", path, e.message()));
  }
  // Built before the table check so that the check can go through prepare() and checked() like any
  // other query.
  StreamDatabase database(path, std::move(*connection));
  for (std::string_view table : sql::kTables) {
    sqlite::Statement exists = VANDO_TRY(database.prepare(sql::kTableExists));
    // Bind and step sit in one lambda so that a single checked() converts the failure of either. A
    // step without a row means that the table is missing.
    bool row = VANDO_TRY(database.checked([&]() -> Result<bool, sqlite::SqliteError> {
      VANDO_TRY(exists.bind_text(1, table));
      return exists.step();
    }()));
    if (!row) {
      return error(fmt::format("'{}' is not a stream database: missing table '{}'", path, table));
    }
  }
  return database;
}

Result<sqlite::Statement> StreamDatabase::prepare(std::string_view sql) {
  return checked(connection_->prepare_cached(sql));
}

VANDOError StreamDatabase::read_error(const sqlite::SqliteError& e) const {
  return BasicVANDOError::owned(fmt::format("cannot read '{}': {}", path_, e.message()));
}

// Takes the first column of the first row as the count; a query that yields no row counts as 0.
Result<std::uint64_t> StreamDatabase::count_rows(std::string_view sql) {
  sqlite::Statement stmt = VANDO_TRY(prepare(sql));
  return checked([&]() -> Result<std::uint64_t, sqlite::SqliteError> {
    bool row = VANDO_TRY(stmt.step());
    if (!row) return 0;
    return stmt.column_uint64(0);
  }());
}

Result<StreamCounts> StreamDatabase::counts() {
  StreamCounts c;
  c.elements = VANDO_TRY(count_rows(sql::kCount));
  c.state_schemas = VANDO_TRY(count_rows(sql::kCountStateSchemata));
  c.output_schemas = VANDO_TRY(count_rows(sql::kCountOutputSchemata));
  return c;
}

// SQLite's value has meaning only against an earlier one from the same connection, so compare
// numbers from the same StreamDatabase, and only for equality.
Result<std::int64_t> StreamDatabase::data_version() {
  sqlite::Statement stmt = VANDO_TRY(prepare("PRAGMA data_version"));
  return checked([&]() -> Result<std::int64_t, sqlite::SqliteError> {
    bool row = VANDO_TRY(stmt.step());
    if (!row) return 0;
    return stmt.column_int64(0);
  }());
}

Result<void> StreamDatabase::for_each_element(
    std::uint64_t from, std::uint64_t limit,
    serde::FunctionRef<Result<void>(const StoredElement&)> each) {
  constexpr auto kMaxId = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Row ids are the index plus one and must fit in int64. The largest index let through is 2^63 -
  // 2, whose row id is 2^63 - 1, so the addition and the cast below cannot overflow.
  if (limit == 0 || from >= kMaxId) return {};
  sqlite::Statement stmt = VANDO_TRY(prepare(sql::kElementsFrom));
  VANDO_TRY(checked(stmt.bind_int64(1, static_cast<std::int64_t>(from + 1))));
  std::uint64_t done = 0;
  while (done < limit) {
    bool row = VANDO_TRY(checked(stmt.step()));
    if (!row) break;
    StoredElement e;
    e.index = static_cast<std::uint64_t>(*stmt.column_int64(0)) - 1;
    struct Column {
      int index;
      const char* name;
      int type;
    };
    // SQLite types belong to values, not columns, so one row may hold TEXT where the next holds a
    // BLOB. The types are read before the cells because reading a cell can convert it, after which
    // its reported type is no longer reliable.
    for (Column c :
         {Column{1, "state", SQLITE_BLOB}, Column{2, "state_schema", SQLITE_INTEGER},
          Column{3, "output", SQLITE_BLOB}, Column{4, "output_schema", SQLITE_INTEGER}}) {
      const int type = stmt.column_type(c.index);
      if (type != c.type) {
        return error(fmt::format("element {}: column '{}' is {}, expected {} {}", e.index, c.name,
                                 type_name(type), c.type == SQLITE_BLOB ? "a" : "an",
                                 type_name(c.type)));
      }
    }
    // The types are checked: reading the cells cannot fail but for want of memory.
    VANDO_TRY(checked([&]() -> Result<void, sqlite::SqliteError> {
      // The two byte views last only until the statement steps again, so a callback must copy what
      // it wants to keep.
      e.state = VANDO_TRY(stmt.column_blob(1));
      e.state_schema = VANDO_TRY(stmt.column_int64(2));
      e.output = VANDO_TRY(stmt.column_blob(3));
      e.output_schema = VANDO_TRY(stmt.column_int64(4));
      return {};
    }()));
    // An error from the callback ends the loop here; the elements before it have already been
    // delivered.
    VANDO_TRY(each(e));
    ++done;
  }
  return {};
}

Result<std::vector<std::uint8_t>> StreamDatabase::schema_bytes(SchemaTable table, std::int64_t id) {
  // Each schema table has its own query, and both take the row id as parameter 1.
  sqlite::Statement stmt = VANDO_TRY(
      prepare(table == SchemaTable::State ? sql::kStateSchemaById : sql::kOutputSchemaById));
  bool row = VANDO_TRY(checked([&]() -> Result<bool, sqlite::SqliteError> {
    VANDO_TRY(stmt.bind_int64(1, id));
    return stmt.step();
  }()));
  if (!row) return error(fmt::format("{} {} does not exist", table_words(table), id));
  const int type = stmt.column_type(0);
  if (type != SQLITE_BLOB) {
    return error(fmt::format("{} {}: column 'schema' is {}, expected a BLOB", table_words(table),
                             id, type_name(type)));
  }
  std::span<const std::uint8_t> bytes = VANDO_TRY(checked(stmt.column_blob(0)));
  // The copy is needed because the view belongs to a statement that is local to this call.
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace vando::stream_tool
