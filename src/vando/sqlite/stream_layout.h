// The layout of a stream file, written down once: its three tables, the statements that create
// them, and every statement that reads or appends them. The store (FileSystem, FileStream) and
// the tools that inspect a stream file (vando-stream) use these texts and no others.
//
// state_schemata and output_schemata (id, schema): one schema envelope per row, encoded by the
// store's schema format. data (id, state, state_schema, output, output_schema): one element per
// row, its state and output encoded by the store's data format, beside the ids of their schema
// rows. Rows are only ever appended: element i is the data row with id i + 1, and a schema row
// id names one schema for as long as the file lives.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace vando::sqlite::sql {

// The three tables, in the order they are created.
inline constexpr std::string_view kStateSchemata = "state_schemata";
inline constexpr std::string_view kOutputSchemata = "output_schemata";
inline constexpr std::string_view kData = "data";
inline constexpr std::array<std::string_view, 3> kTables = {kStateSchemata, kOutputSchemata, kData};

// The statements that create the tables, in the order of kTables.
inline constexpr const char* kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS state_schemata (id INTEGER PRIMARY KEY, schema LONGBLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS output_schemata (id INTEGER PRIMARY KEY, schema LONGBLOB NOT "
    "NULL)",
    "CREATE TABLE IF NOT EXISTS data (id INTEGER PRIMARY KEY, state LONGBLOB NOT NULL, "
    "state_schema INTEGER NOT NULL, output LONGBLOB NOT NULL, output_schema INTEGER NOT NULL, "
    "FOREIGN KEY(state_schema) REFERENCES state_schemata(id), FOREIGN KEY(output_schema) "
    "REFERENCES output_schemata(id))",
};
static_assert(std::size(kCreateTables) == kTables.size());
static_assert([] {
  for (std::size_t i = 0; i < kTables.size(); ++i) {
    const std::string_view create = kCreateTables[i];
    const std::string_view prefix = "CREATE TABLE IF NOT EXISTS ";
    if (!create.starts_with(prefix)) return false;
    if (!create.substr(prefix.size()).starts_with(kTables[i])) return false;
    if (create.substr(prefix.size() + kTables[i].size(), 2) != " (") return false;
  }
  return true;
}());

// The number of rows of each table.
inline constexpr std::string_view kCount = "SELECT COUNT(id) FROM data";
inline constexpr std::string_view kCountStateSchemata = "SELECT COUNT(id) FROM state_schemata";
inline constexpr std::string_view kCountOutputSchemata = "SELECT COUNT(id) FROM output_schemata";

// Reading one element's output, or the latest state. A read first asks for the value and its
// schema's row id; only when that schema has not been read before does it read the value with
// the schema's bytes.
inline constexpr std::string_view kOutputAndSchemaIdOfElement =
    "SELECT output, output_schema FROM data WHERE id = ?1";
inline constexpr std::string_view kOutputOfElement =
    "SELECT data.output, output_schemata.schema FROM data LEFT JOIN output_schemata ON "
    "data.output_schema = output_schemata.id WHERE data.id = ?1";
inline constexpr std::string_view kLatestStateAndSchemaId =
    "SELECT state, state_schema FROM data ORDER BY id DESC LIMIT 1";
inline constexpr std::string_view kLatestState =
    "SELECT data.state, state_schemata.schema FROM data LEFT JOIN state_schemata ON "
    "data.state_schema = state_schemata.id ORDER BY data.id DESC LIMIT 1";

// Reading whole elements in id order from row id ?1 on, and a schema row by its id.
inline constexpr std::string_view kElementsFrom =
    "SELECT id, state, state_schema, output, output_schema FROM data WHERE id >= ?1 ORDER BY id";
inline constexpr std::string_view kStateSchemaById =
    "SELECT schema FROM state_schemata WHERE id = ?1";
inline constexpr std::string_view kOutputSchemaById =
    "SELECT schema FROM output_schemata WHERE id = ?1";

// Appending an element: the latest row of each schema table, a new schema row, the element.
inline constexpr std::string_view kLatestStateSchema =
    "SELECT id, schema FROM state_schemata ORDER BY id DESC LIMIT 1";
inline constexpr std::string_view kInsertStateSchema =
    "INSERT INTO state_schemata (schema) VALUES (:schema)";
inline constexpr std::string_view kLatestOutputSchema =
    "SELECT id, schema FROM output_schemata ORDER BY id DESC LIMIT 1";
inline constexpr std::string_view kInsertOutputSchema =
    "INSERT INTO output_schemata (schema) VALUES (:schema)";
inline constexpr std::string_view kInsertElement =
    "INSERT INTO data (state, state_schema, output, output_schema) VALUES (:state, "
    ":state_schema, :output, :output_schema)";

// Whether a table of the name ?1 exists (one row) or not (no row).
inline constexpr std::string_view kTableExists =
    "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1";

}  // namespace vando::sqlite::sql
