/*
 * Prints a stored element as a JSON object with its index, state and output. print writes the
 * frame and calls print_cell for each side, which fetches the schema by table and id and lets
 * print_value decode and render the bytes. Schemas come from the database on first use and are
 * then cached. Text is appended to `out` as it is made, so a failed print leaves an unfinished
 * object there.
 */
#include "element_printer.h"

#include <fmt/format.h>

#include <iterator>
#include <string_view>
#include <utility>
#include <variant>

#include "vando/avro/value.h"
#include "vando/error/basic_error.h"
#include "vando/schema/avro_schema.h"
#include "vando/schema/record_ref.h"
#include "vando/serde/de.h"

namespace vando::stream_tool {

namespace {

std::unexpected<VANDOError> error(std::string text) {
  return fail(BasicVANDOError::owned(std::move(text)));
}

}  // namespace

// The cache owns the result, and a later call for the same table may empty the cache, so use the
// pointer before asking for another schema. Each table has its own cache, which keeps state schema
// 3 apart from output schema 3. Failures are not cached.
Result<const ElementPrinter::LoadedSchema*> ElementPrinter::schema(SchemaTable table,
                                                                   std::int64_t id) {
  Cache& cache = table == SchemaTable::State ? state_schemas_ : output_schemas_;
  if (auto it = cache.find(id); it != cache.end()) return it->second.get();

  const std::string_view words = table == SchemaTable::State ? "state schema" : "output schema";
  std::vector<std::uint8_t> bytes = VANDO_TRY(database_->schema_bytes(table, id));
  Result<schema::DynSchemaOrUnknown> read = schema_format_.with_deserialiser(
      bytes, [](serde::Deserializer& d) { return schema::read_dyn_schema(d); });
  if (!read) return error(fmt::format("{} {}: {}", words, id, read.error().to_string()));
  if (const auto* unknown = std::get_if<schema::UnknownSchemaKind>(&*read)) {
    return error(fmt::format("{} {}: unknown schema kind '{}'", words, id, unknown->key));
  }
  // A full cache is emptied as a whole, and only once the new schema has been read, so a failed
  // load costs no entries.
  if (cache.size() >= kSchemaCacheSize) cache.clear();
  auto loaded = std::make_unique<const LoadedSchema>(std::get<schema::DynSchema>(std::move(*read)));
  // Taken before the move: the schema stays at its heap address when ownership passes to the
  // cache.
  const LoadedSchema* out = loaded.get();
  cache.emplace(id, std::move(loaded));
  return out;
}

Result<void> ElementPrinter::print_value(std::span<const std::uint8_t> bytes,
                                         const LoadedSchema& loaded, std::string& out) const {
  // The value was written under this very schema: it is both the writer's and the reader's.
  Result<schema::AnyRecord> record = data_format_.with_deserialiser(
      bytes,
      [&](serde::Deserializer& d) { return loaded.schema.deserialize_value(d, loaded.schema); });
  if (!record) return std::unexpected(std::move(record).error());
  const avro::AvroValue* value = record->get_if<avro::AvroValue>();
  // Only Avro values can be rendered, and only under a schema that has a renderer. Decoding comes
  // first, so broken bytes are reported as such.
  if (value == nullptr || !loaded.renderer) {
    return error(fmt::format("values of a '{}' schema cannot be shown", loaded.schema.kind_name()));
  }
  return loaded.renderer->render(*value, out);
}

Result<void> ElementPrinter::print_cell(std::uint64_t index, SchemaTable table,
                                        std::span<const std::uint8_t> bytes, std::int64_t schema_id,
                                        std::string& out) {
  const std::string_view column = table == SchemaTable::State ? "state" : "output";
  Result<const LoadedSchema*> loaded = schema(table, schema_id);
  // Errors from schema() already name the table, as in "element 7: state schema 5: ...", so the
  // column is added only to errors from print_value, as in "element 7: state: ...".
  if (!loaded) return error(fmt::format("element {}: {}", index, loaded.error().to_string()));
  Result<void> printed = print_value(bytes, **loaded, out);
  if (!printed) {
    return error(fmt::format("element {}: {}: {}", index, column, printed.error().to_string()));
  }
  return {};
}

Result<void> ElementPrinter::print(const StoredElement& element, std::string& out) {
  // In a format string "{{" stands for one brace, so index 7 gives {"index":7,"state": and the
  // value follows directly.
  fmt::format_to(std::back_inserter(out), R"({{"index":{},"state":)", element.index);
  VANDO_TRY(
      print_cell(element.index, SchemaTable::State, element.state, element.state_schema, out));
  out += R"(,"output":)";
  VANDO_TRY(
      print_cell(element.index, SchemaTable::Output, element.output, element.output_schema, out));
  out.push_back('}');
  return {};
}

}  // namespace vando::stream_tool
