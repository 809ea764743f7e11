// StreamDatabase: read-only access to the SQLite file that keeps a service's stream.
//
// The file holds three tables: state_schemata and output_schemata (id, schema BLOB) and data
// (id, state BLOB, state_schema id, output BLOB, output_schema id); element i of the stream is
// the data row with id i + 1. The file is opened with SQLITE_OPEN_READONLY only, so it is never
// created or changed; elements are stepped through one row at a time.
//
// Every failure is a BasicVANDOError with a one-line text that names the file, the element or the
// schema row where it applies.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vando/error/result.h"
#include "vando/serde/function_ref.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vando::stream_tool {

struct StreamCounts {
  std::uint64_t elements = 0;
  std::uint64_t state_schemas = 0;
  std::uint64_t output_schemas = 0;
};

// The two schema tables.
enum class SchemaTable { State, Output };

// One data row. The byte views are valid only during the callback that receives them.
struct StoredElement {
  std::uint64_t index = 0;  // the row id minus one
  std::span<const std::uint8_t> state;
  std::int64_t state_schema = 0;
  std::span<const std::uint8_t> output;
  std::int64_t output_schema = 0;
};

class StreamDatabase {
 public:
  // Opens `path` read-only and checks that the three tables are there. Fails with
  // "cannot open '<path>': <SQLite's text>", "cannot read '<path>': <SQLite's text>" (for instance
  // "file is not a database") or "'<path>' is not a stream database: missing table '<name>'".
  static Result<StreamDatabase> open(const std::string& path);

  StreamDatabase(StreamDatabase&&) noexcept = default;
  StreamDatabase& operator=(StreamDatabase&&) noexcept = default;
  ~StreamDatabase();

  // The number of rows of each table.
  Result<StreamCounts> counts();

  // Calls `each` with the elements from index `from` on, in index order, at most `limit` of them,
  // and stops at the first error (its own or the callback's). A row whose state or output is not
  // a BLOB fails with "element <i>: column 'state' is NULL, expected a BLOB" (TEXT, INTEGER,
  // REAL in place of NULL as it applies); a schema id that is not an integer likewise with
  // "expected an INTEGER".
  Result<void> for_each_element(std::uint64_t from, std::uint64_t limit,
                                serde::FunctionRef<Result<void>(const StoredElement&)> each);

  // The schema cell of row `id` of `table`, copied. Fails with "state schema <id> does not exist"
  // or "state schema <id>: column 'schema' is NULL, expected a BLOB" (or "output schema ...").
  Result<std::vector<std::uint8_t>> schema_bytes(SchemaTable table, std::int64_t id);

 private:
  struct CloseDb {
    void operator()(sqlite3* db) const noexcept;
  };
  struct FinalizeStmt {
    void operator()(sqlite3_stmt* stmt) const noexcept;
  };
  using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

  StreamDatabase(std::string path, std::unique_ptr<sqlite3, CloseDb> db)
      : path_(std::move(path)), db_(std::move(db)) {}

  // The prepared statement, or "cannot read '<path>': <SQLite's text>".
  Result<Statement> prepare(const char* sql);
  // "cannot read '<path>': <SQLite's text for the connection's last error>".
  VANDOError read_error() const;
  Result<std::uint64_t> count_rows(const char* sql);

  std::string path_;
  std::unique_ptr<sqlite3, CloseDb> db_;
  Statement state_schema_stmt_;
  Statement output_schema_stmt_;
};

}  // namespace vando::stream_tool
