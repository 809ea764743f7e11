// StreamDatabase: read-only access to the SQLite file that keeps a service's stream, in the
// layout the store writes (vando/sqlite/stream_layout.h), through the store's own connection
// (vando/sqlite/connection.h).
//
// The file is opened with SQLITE_OPEN_READONLY only, so it is never created or changed; elements
// are stepped through one row at a time. Every statement is reset when the call that ran it
// returns, so no read transaction stays open between calls: a writer in another process can
// commit (and checkpoint its write-ahead log) while the database waits here.
//
// Every failure is a BasicVANDOError with a one-line text that names the file, the element or the
// schema row where it applies.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vando/error/result.h"
#include "vando/serde/function_ref.h"
#include "vando/sqlite/connection.h"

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
  // "cannot open '<path>': <SQLite's text>" (SQLite could not open the file), "cannot read
  // '<path>': <SQLite's text>" (for instance "file is not a database") or "'<path>' is not a
  // stream database: missing table '<name>'".
  static Result<StreamDatabase> open(const std::string& path);

  // The number of rows of each table.
  Result<StreamCounts> counts();

  // A number that changes whenever another connection has committed a change to the file since
  // the last call (SQLite's data_version): cheap enough to ask a few times a second.
  Result<std::int64_t> data_version();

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
  StreamDatabase(std::string path, std::unique_ptr<sqlite::Connection> connection)
      : path_(std::move(path)), connection_(std::move(connection)) {}

  // The statement for `sql`, or "cannot read '<path>': <SQLite's text>".
  Result<sqlite::Statement> prepare(std::string_view sql);
  // "cannot read '<path>': <the database error's text>".
  VANDOError read_error(const sqlite::SqliteError& error) const;
  // `result`, its database error turned into read_error's.
  template <class T>
  Result<T> checked(Result<T, sqlite::SqliteError> result) const {
    if (!result) return std::unexpected(read_error(result.error()));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(result).value();
    }
  }
  Result<std::uint64_t> count_rows(std::string_view sql);

  std::string path_;
  std::unique_ptr<sqlite::Connection> connection_;
};

}  // namespace vando::stream_tool
