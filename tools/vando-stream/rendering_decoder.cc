/*
 * Reads one output as JSON text and hands it back as a record holding a string. The schema is read
 * first, into a ShownSchema that travels as a ReadSchema pointer, and the value is then rendered
 * through it. Failures on either side gain the element's index.
 */
#include "rendering_decoder.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "shown_schema.h"
#include "vando/error/basic_error.h"

namespace vando::stream_tool {

namespace {

// Returns the bare unexpected, which converts to whichever Result type the caller returns.
std::unexpected<VANDOError> error(std::uint64_t index, std::string_view what,
                                  const VANDOError& why) {
  return fail(
      BasicVANDOError::owned(fmt::format("element {}: {}: {}", index, what, why.to_string())));
}

}  // namespace

Result<schema::AnyRecord> RenderingDecoder::deserialise_value_and_schema(
    serde::Deserializer& value, serde::Deserializer& schema) const {
  ReadSchemaPtr shown = VANDO_TRY(read_schema_from(schema));
  return deserialise_value(value, *shown);
}

Result<RenderingDecoder::ReadSchemaPtr> RenderingDecoder::read_schema_from(
    serde::Deserializer& schema) const {
  Result<std::shared_ptr<const ShownSchema>> shown = ShownSchema::read(schema);
  if (!shown) return error(index_, "output schema", shown.error());
  return ReadSchemaPtr(std::move(*shown));
}

Result<RenderingDecoder::ReadSchemaPtr> RenderingDecoder::read_schema(
    const StoredSchema& schema) const {
  // Errors from opening the bytes in the row's format and from reading the envelope arrive in the
  // same result, so both get the prefix below.
  Result<std::shared_ptr<const ShownSchema>> shown = schema.format.with_deserialiser(
      schema.bytes, [](serde::Deserializer& d) { return ShownSchema::read(d); });
  if (!shown) return error(index_, "output schema", shown.error());
  return ReadSchemaPtr(std::move(*shown));
}

Result<schema::AnyRecord> RenderingDecoder::deserialise_value(serde::Deserializer& value,
                                                              const ReadSchema& schema) const {
  std::string text;
  // The cast is unchecked: passing a ReadSchema of another type is undefined behaviour.
  Result<void> rendered = static_cast<const ShownSchema&>(schema).render(value, text);
  if (!rendered) return error(index_, "output", rendered.error());
  return schema::AnyRecord::of(std::move(text));
}

}  // namespace vando::stream_tool
