// The decoder of stored Avro records: reads the stored schema envelope ("avro" expected), then
// the stored value written under it, resolved against the reader's expected schema (or the
// stored one when the reader expects none).
#pragma once

#include <memory>
#include <optional>

#include "vando/avro/value.h"
#include "vando/error/result.h"
#include "vando/schema/avro_schema.h"
#include "vando/storage/stream.h"

namespace vando::storage {

// A decoded stored record: the value (already in the reader's shape) and the schema it was
// stored with.
struct DeserialisedValueAndSchema {
  avro::AvroValue value;
  // Shared: a store may keep the schemas it had read, for the values stored under them.
  std::shared_ptr<const schema::AvroSchema> schema;

  // The pair inside a decoded result. A result of another type is a programming error of the
  // caller: the decoders of this file are the only ones whose results reach this function.
  static DeserialisedValueAndSchema downcast(schema::AnyRecord decoded);
};

class AvroDecoder final : public ValueAndSchemaDeserialiseSeed {
 public:
  // Decodes with `expected` as the reader schema; it must outlive the decoder. Null: the
  // stored schema reads its own values.
  explicit AvroDecoder(const schema::AvroSchema* expected = nullptr) noexcept
      : expected_(expected) {}

  // Yields a DeserialisedValueAndSchema. Errors (ValueDeserialiseError, boxed):
  // DeserialiseSchema for any error reading the envelope (a kind other than "avro" included),
  // UnexpectedSchemaType when the envelope holds a schema of another registered kind,
  // DeserialiseValue when the value does not decode.
  Result<schema::AnyRecord> deserialise_value_and_schema(
      serde::Deserializer& value, serde::Deserializer& schema) const override;
  // The stored AvroSchema, with the errors of step 1 above; and step 2 with it.
  Result<ReadSchemaPtr> read_schema_from(serde::Deserializer& schema) const override;
  Result<schema::AnyRecord> deserialise_value(serde::Deserializer& value,
                                              const ReadSchema& schema) const override;

 private:
  // Step 2: the value, read as the expected schema (or the stored one).
  Result<schema::AnyRecord> decode_value(serde::Deserializer& value,
                                         std::shared_ptr<const schema::AvroSchema> stored) const;

  const schema::AvroSchema* expected_;
};

}  // namespace vando::storage
