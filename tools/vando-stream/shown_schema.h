// ShownSchema: a stored schema made ready to show the values stored under it as JSON for people
// (value_renderer.h). It is also what RenderingDecoder (rendering_decoder.h) makes of a stored
// schema, hence its base class.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "value_renderer.h"
#include "vando/error/result.h"
#include "vando/schema/dyn_schema.h"
#include "vando/serde/de.h"
#include "vando/storage/stream.h"

namespace vando::stream_tool {

class ShownSchema final : public storage::ValueAndSchemaDeserialiseSeed::ReadSchema {
 public:
  // Reads a schema envelope. Fails with the reader's text, or with "unknown schema kind '<key>'"
  // for a kind this program does not know.
  static Result<std::shared_ptr<const ShownSchema>> read(serde::Deserializer& envelope);

  explicit ShownSchema(schema::DynSchema schema);

  // Reads a value stored under this schema from `value` and appends its JSON form to `out`.
  // Fails with the reader's or the renderer's text, or with "values of a '<kind>' schema cannot
  // be shown" for a schema kind that is not Avro; `out` may then hold part of the text.
  Result<void> render(serde::Deserializer& value, std::string& out) const;

 private:
  schema::DynSchema schema_;
  // For an Avro schema: the renderer of its values (it points into `schema_`'s shared object).
  std::optional<ValueRenderer> renderer_;
};

}  // namespace vando::stream_tool
