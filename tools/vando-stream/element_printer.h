// ElementPrinter: turns one stored stream element into its JSON line for people,
// {"index":i,"state":...,"output":...}, decoding each value with the schema stored beside it.
//
// Schema rows are read from the database when an element first names them and kept for the
// elements that follow (at most kSchemaCacheSize per table; the cache starts again when full),
// so a dump reads each schema row about once however long the stream is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "stream_database.h"
#include "value_renderer.h"
#include "vando/error/result.h"
#include "vando/format/binary_format.h"
#include "vando/schema/avro_schema.h"
#include "vando/schema/dyn_schema.h"

namespace vando::stream_tool {

inline constexpr std::size_t kSchemaCacheSize = 256;

class ElementPrinter {
 public:
  // `database` must outlive the printer. `data_format` encodes the state and output cells,
  // `schema_format` the schema envelopes.
  ElementPrinter(StreamDatabase& database, format::AnyBinaryFormat data_format,
                 format::AnyBinaryFormat schema_format)
      : database_(&database),
        data_format_(std::move(data_format)),
        schema_format_(std::move(schema_format)) {}

  // Appends the element's line (without a line feed) to `out`. Fails with a one-line text that
  // names the element and what was wrong: "element 2: state schema 1: <why>" for a schema row,
  // "element 2: output: <why>" for a value.
  Result<void> print(const StoredElement& element, std::string& out);

 private:
  struct LoadedSchema {
    explicit LoadedSchema(schema::DynSchema s) : schema(std::move(s)) {
      if (const auto* avro = schema.get_if<schema::AvroSchema>()) renderer.emplace(avro->inner());
    }
    schema::DynSchema schema;
    // For an Avro schema: the renderer of its values (it points into `schema`'s shared object).
    std::optional<ValueRenderer> renderer;
  };
  using Cache = std::map<std::int64_t, std::unique_ptr<const LoadedSchema>>;

  // The schema of row `id` of `table`, from the cache or the database. Errors are the texts
  // without the element prefix.
  Result<const LoadedSchema*> schema(SchemaTable table, std::int64_t id);
  // Appends the value stored as `bytes` under `schema`.
  Result<void> print_value(std::span<const std::uint8_t> bytes, const LoadedSchema& schema,
                           std::string& out) const;
  Result<void> print_cell(std::uint64_t index, SchemaTable table,
                          std::span<const std::uint8_t> bytes, std::int64_t schema_id,
                          std::string& out);

  StreamDatabase* database_;
  format::AnyBinaryFormat data_format_;
  format::AnyBinaryFormat schema_format_;
  Cache state_schemas_;
  Cache output_schemas_;
};

}  // namespace vando::stream_tool
