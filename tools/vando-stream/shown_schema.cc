/*
 * Reads a schema envelope, then decodes values under that schema and renders them as JSON. The
 * renderer exists only for Avro schemas, so other kinds can be read but fail once a value is to be
 * shown.
 */
#include "shown_schema.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "vando/avro/value.h"
#include "vando/error/basic_error.h"
#include "vando/schema/avro_schema.h"
#include "vando/schema/record_ref.h"

namespace vando::stream_tool {

Result<std::shared_ptr<const ShownSchema>> ShownSchema::read(serde::Deserializer& envelope) {
  schema::DynSchemaOrUnknown read = VANDO_TRY(schema::read_dyn_schema(envelope));
  // An unknown kind comes back as a successful read, so it is turned into an error here, before
  // std::get would throw on it.
  if (const auto* unknown = std::get_if<schema::UnknownSchemaKind>(&read)) {
    return fail(BasicVANDOError::owned(fmt::format("unknown schema kind '{}'", unknown->key)));
  }
  return std::make_shared<const ShownSchema>(std::get<schema::DynSchema>(std::move(read)));
}

ShownSchema::ShownSchema(schema::DynSchema schema) : schema_(std::move(schema)) {
  // Uses the member, since the parameter has been moved from; the renderer keeps pointing into the
  // object schema_ shares.
  if (const auto* avro = schema_.get_if<schema::AvroSchema>()) renderer_.emplace(avro->inner());
}

Result<void> ShownSchema::render(serde::Deserializer& value, std::string& out) const {
  // The value was written under this very schema: it is both the writer's and the reader's.
  schema::AnyRecord record = VANDO_TRY(schema_.deserialize_value(value, schema_));
  const avro::AvroValue* avro_value = record.get_if<avro::AvroValue>();
  if (avro_value == nullptr || !renderer_) {
    return fail(BasicVANDOError::owned(
        fmt::format("values of a '{}' schema cannot be shown", schema_.kind_name())));
  }
  return renderer_->render(*avro_value, out);
}

}  // namespace vando::stream_tool
