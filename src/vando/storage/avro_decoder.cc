/*
 * Decodes a stored Avro record in two steps: the schema envelope becomes an AvroSchema, then the
 * value is decoded under it. deserialise_value_and_schema runs both steps at once.
 * read_schema_from and deserialise_value split them, so that a caller can keep the first step's
 * result and reuse it for many values. Both routes end in decode_value, so they yield the same
 * kind of record.
 */
#include "vando/storage/avro_decoder.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "vando/schema/dyn_schema.h"

namespace vando::storage {

DeserialisedValueAndSchema DeserialisedValueAndSchema::downcast(schema::AnyRecord decoded) {
  auto* pair = decoded.get_if<DeserialisedValueAndSchema>();
  if (pair == nullptr) std::abort();  // a decoded result of another decoder: a caller's bug
  return std::move(*pair);
}

namespace {

using E = ValueDeserialiseError;

// Step 1: the stored schema, from its envelope.
Result<std::shared_ptr<const schema::AvroSchema>> read_stored_schema(serde::Deserializer& schema) {
  Result<schema::DynSchemaOrUnknown> read =
      schema::read_dyn_schema(schema, schema::AvroSchema::kKindName);
  if (!read) return fail(E(E::DeserialiseSchema{std::move(read).error()}));
  if (auto* unknown = std::get_if<schema::UnknownSchemaKind>(&*read)) {
    return fail(E(E::UnexpectedSchemaType{schema::AvroSchema::kKindName, std::move(unknown->key)}));
  }
  // The DynSchema belongs to the local `read`, so the schema found in it is copied at the end into
  // an object of its own, which can outlive this call.
  const schema::DynSchema& dyn = std::get<schema::DynSchema>(*read);
  const schema::AvroSchema* stored = dyn.get_if<schema::AvroSchema>();
  if (stored == nullptr) {
    return fail(
        E(E::UnexpectedSchemaType{schema::AvroSchema::kKindName, std::string(dyn.kind_name())}));
  }
  return std::make_shared<const schema::AvroSchema>(*stored);
}

// What read_schema_from makes: the stored schema, shared with every value decoded under it.
struct StoredAvroSchema final : ValueAndSchemaDeserialiseSeed::ReadSchema {
  explicit StoredAvroSchema(std::shared_ptr<const schema::AvroSchema> schema)
      : schema(std::move(schema)) {}
  std::shared_ptr<const schema::AvroSchema> schema;
};

}  // namespace

Result<schema::AnyRecord> AvroDecoder::decode_value(
    serde::Deserializer& value, std::shared_ptr<const schema::AvroSchema> stored) const {
  // Two schemas take part: `stored` says how the value was written, `reader` which shape it comes
  // out in. Without an expected schema both are the same object.
  const schema::AvroSchema& reader = expected_ != nullptr ? *expected_ : *stored;
  Result<avro::AvroValue> decoded = reader.deserialize_value(value, *stored);
  if (!decoded) return fail(E(E::DeserialiseValue{std::move(decoded).error()}));
  // Moving the pointer is the last use of `stored`; `reader` may refer to the same schema and
  // isn't used after this.
  return schema::AnyRecord::of(DeserialisedValueAndSchema{std::move(*decoded), std::move(stored)});
}

Result<schema::AnyRecord> AvroDecoder::deserialise_value_and_schema(
    serde::Deserializer& value, serde::Deserializer& schema) const {
  std::shared_ptr<const schema::AvroSchema> stored = VANDO_TRY(read_stored_schema(schema));
  return decode_value(value, std::move(stored));
}

Result<ValueAndSchemaDeserialiseSeed::ReadSchemaPtr> AvroDecoder::read_schema_from(
    serde::Deserializer& schema) const {
  std::shared_ptr<const schema::AvroSchema> read = VANDO_TRY(read_stored_schema(schema));
  return ReadSchemaPtr(std::make_shared<const StoredAvroSchema>(std::move(read)));
}

// Copies only the shared pointer, so records decoded under one ReadSchema share one AvroSchema,
// and each keeps it alive after the ReadSchema is gone.
Result<schema::AnyRecord> AvroDecoder::deserialise_value(serde::Deserializer& value,
                                                         const ReadSchema& schema) const {
  // Made by read_schema_from of an AvroDecoder: stores hand a decoder only what its class made.
  return decode_value(value, static_cast<const StoredAvroSchema&>(schema).schema);
}

}  // namespace vando::storage
