#include "stream_database.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "vando/error/basic_error.h"

namespace vando::stream_tool {

namespace {

constexpr std::array<const char*, 3> kTables = {"state_schemata", "output_schemata", "data"};

std::unexpected<VANDOError> error(std::string text) {
  return fail(BasicVANDOError::owned(std::move(text)));
}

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

std::span<const std::uint8_t> blob(sqlite3_stmt* stmt, int column) {
  const void* data = sqlite3_column_blob(stmt, column);
  const int size = sqlite3_column_bytes(stmt, column);
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

std::string_view table_words(SchemaTable table) {
  return table == SchemaTable::State ? "state schema" : "output schema";
}

}  // namespace

void StreamDatabase::CloseDb::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
void StreamDatabase::FinalizeStmt::operator()(sqlite3_stmt* stmt) const noexcept {
  sqlite3_finalize(stmt);
}

StreamDatabase::~StreamDatabase() = default;

Result<StreamDatabase> StreamDatabase::open(const std::string& path) {
  // A name that starts with "file:" would be taken as a URI by builds that accept them.
  const std::string name = path.starts_with("file:") ? "./" + path : path;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (rc != SQLITE_OK) {
    const char* text = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return error(fmt::format("cannot open '{}': {}", path, text));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  StreamDatabase database(path, std::move(db));

  Statement tables =
      VANDO_TRY(database.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  for (const char* table : kTables) {
    sqlite3_reset(tables.get());
    sqlite3_bind_text(tables.get(), 1, table, -1, SQLITE_STATIC);
    const int step = sqlite3_step(tables.get());
    if (step == SQLITE_DONE) {
      return error(fmt::format("'{}' is not a stream database: missing table '{}'", path, table));
    }
    if (step != SQLITE_ROW) return std::unexpected(database.read_error());
  }
  return database;
}

Result<StreamDatabase::Statement> StreamDatabase::prepare(const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(read_error());
  }
  return Statement(raw);
}

VANDOError StreamDatabase::read_error() const {
  return BasicVANDOError::owned(
      fmt::format("cannot read '{}': {}", path_, sqlite3_errmsg(db_.get())));
}

Result<std::uint64_t> StreamDatabase::count_rows(const char* sql) {
  Statement stmt = VANDO_TRY(prepare(sql));
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::unexpected(read_error());
  return static_cast<std::uint64_t>(sqlite3_column_int64(stmt.get(), 0));
}

Result<StreamCounts> StreamDatabase::counts() {
  StreamCounts c;
  c.elements = VANDO_TRY(count_rows("SELECT count(*) FROM data"));
  c.state_schemas = VANDO_TRY(count_rows("SELECT count(*) FROM state_schemata"));
  c.output_schemas = VANDO_TRY(count_rows("SELECT count(*) FROM output_schemata"));
  return c;
}

Result<void> StreamDatabase::for_each_element(
    std::uint64_t from, std::uint64_t limit,
    serde::FunctionRef<Result<void>(const StoredElement&)> each) {
  constexpr auto kMaxId = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (limit == 0 || from >= kMaxId) return {};
  Statement stmt =
      VANDO_TRY(prepare("SELECT id, state, state_schema, output, output_schema FROM data "
                        "WHERE id >= ?1 ORDER BY id"));
  sqlite3_bind_int64(stmt.get(), 1, static_cast<std::int64_t>(from + 1));
  std::uint64_t done = 0;
  while (done < limit) {
    const int step = sqlite3_step(stmt.get());
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return std::unexpected(read_error());
    StoredElement e;
    e.index = static_cast<std::uint64_t>(sqlite3_column_int64(stmt.get(), 0)) - 1;
    struct Column {
      int index;
      const char* name;
      int type;
    };
    for (Column c :
         {Column{1, "state", SQLITE_BLOB}, Column{2, "state_schema", SQLITE_INTEGER},
          Column{3, "output", SQLITE_BLOB}, Column{4, "output_schema", SQLITE_INTEGER}}) {
      const int type = sqlite3_column_type(stmt.get(), c.index);
      if (type != c.type) {
        return error(fmt::format("element {}: column '{}' is {}, expected {} {}", e.index, c.name,
                                 type_name(type), c.type == SQLITE_BLOB ? "a" : "an",
                                 type_name(c.type)));
      }
    }
    // Read the blobs after every type check: asking for a column's type after its value could
    // see a converted value.
    e.state = blob(stmt.get(), 1);
    e.state_schema = sqlite3_column_int64(stmt.get(), 2);
    e.output = blob(stmt.get(), 3);
    e.output_schema = sqlite3_column_int64(stmt.get(), 4);
    VANDO_TRY(each(e));
    ++done;
  }
  return {};
}

Result<std::vector<std::uint8_t>> StreamDatabase::schema_bytes(SchemaTable table, std::int64_t id) {
  Statement& stmt = table == SchemaTable::State ? state_schema_stmt_ : output_schema_stmt_;
  if (!stmt) {
    stmt = VANDO_TRY(prepare(table == SchemaTable::State
                                 ? "SELECT schema FROM state_schemata WHERE id = ?1"
                                 : "SELECT schema FROM output_schemata WHERE id = ?1"));
  }
  sqlite3_reset(stmt.get());
  sqlite3_bind_int64(stmt.get(), 1, id);
  const int step = sqlite3_step(stmt.get());
  if (step == SQLITE_DONE) {
    return error(fmt::format("{} {} does not exist", table_words(table), id));
  }
  if (step != SQLITE_ROW) return std::unexpected(read_error());
  const int type = sqlite3_column_type(stmt.get(), 0);
  if (type != SQLITE_BLOB) {
    return error(fmt::format("{} {}: column 'schema' is {}, expected a BLOB", table_words(table),
                             id, type_name(type)));
  }
  std::span<const std::uint8_t> bytes = blob(stmt.get(), 0);
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  sqlite3_reset(stmt.get());
  return out;
}

}  // namespace vando::stream_tool
