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

Result<const ShownSchema*> ElementPrinter::schema(SchemaTable table, std::int64_t id) {
  Cache& cache = table == SchemaTable::State ? state_schemas_ : output_schemas_;
  if (auto it = cache.find(id); it != cache.end()) return it->second.get();

  const std::string_view words = table == SchemaTable::State ? "state schema" : "output schema";
  std::vector<std::uint8_t> bytes = VANDO_TRY(database_->schema_bytes(table, id));
  Result<std::shared_ptr<const ShownSchema>> read = schema_format_.with_deserialiser(
      bytes, [](serde::Deserializer& d) { return ShownSchema::read(d); });
  if (!read) return error(fmt::format("{} {}: {}", words, id, read.error().to_string()));
  if (cache.size() >= kSchemaCacheSize) cache.clear();
  const ShownSchema* out = read->get();
  cache.emplace(id, std::move(*read));
  return out;
}

Result<void> ElementPrinter::print_cell(std::uint64_t index, SchemaTable table,
                                        std::span<const std::uint8_t> bytes, std::int64_t schema_id,
                                        std::string& out) {
  const std::string_view column = table == SchemaTable::State ? "state" : "output";
  Result<const ShownSchema*> shown = schema(table, schema_id);
  if (!shown) return error(fmt::format("element {}: {}", index, shown.error().to_string()));
  Result<void> printed = data_format_.with_deserialiser(
      bytes, [&](serde::Deserializer& d) { return (*shown)->render(d, out); });
  if (!printed) {
    return error(fmt::format("element {}: {}: {}", index, column, printed.error().to_string()));
  }
  return {};
}

Result<void> ElementPrinter::print(const StoredElement& element, std::string& out) {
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
