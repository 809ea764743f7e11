/*
 * Runs the shared JSON conversion in its FieldDefault form and turns a mismatch into a ValueError,
 * keeping only the reason and not the path.
 */
#include "vando/avro/default_value.h"

#include <fmt/format.h>

#include <utility>

#include "vando/avro/json_to_value.h"
#include "vando/avro/value_error.h"

namespace vando::avro {

Result<AvroValue> value_from_default(const JsonValue& json, const Schema& schema,
                                     const NamedTypes& types) {
  Result<AvroValue, JsonMismatch> value =
      json_to_value(json, schema, types, JsonForm::FieldDefault);
  if (!value) {
    return fail(ValueError(ValueError::Kind::Mismatch,
                           fmt::format("invalid default: {}", value.error().reason)));
  }
  // The two Results differ in error type, so the value is moved into a new one.
  return std::move(*value);
}

}  // namespace vando::avro
