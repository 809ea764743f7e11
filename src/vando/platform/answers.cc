/*
 * Checks the shape of an answered BSON document before anything is decoded from it, and turns each
 * mismatch into an error that says what was received. For an element, the schema is settled first,
 * from the cache or by the decoder, and the value is then decoded under it. The cache is the one
 * piece of state that carries over between calls.
 */
#include "vando/platform/answers.h"

#include <optional>
#include <span>
#include <string>
#include <typeinfo>

#include "vando/error/basic_error.h"

namespace vando::platform {

Result<std::uint64_t> length_from_answer(const format::BsonDocument& answer) {
  const std::optional<format::BsonElement> len = answer.find("len");
  if (!len) {
    return fail(BasicVANDOError::from_static("'len' expects BSON response to contain 'len' field"));
  }
  // No other numeric type is converted: a length sent as a BSON int32 is refused.
  if (len->type() != format::BsonType::Int64) {
    std::string text = "'len' expects Int64 BSON response, received ";
    text.append(format::bson_type_name(len->type()));
    return fail(BasicVANDOError::owned(std::move(text)));
  }
  const std::int64_t value = *len->as_int64();
  // Must precede the cast, which would turn -1 into 18446744073709551615.
  if (value < 0) {
    return fail(BasicVANDOError::owned("'len' expects a length of 0 or more, received " +
                                       std::to_string(value)));
  }
  return static_cast<std::uint64_t>(value);
}

Result<storage::MaybeRecord> element_from_answer(
    const format::BsonDocument& answer, const storage::ValueAndSchemaDeserialiseSeed& decoder,
    AnswerSchemas& schemas) {
  const std::size_t entries = answer.size();
  if (entries == 0) return storage::MaybeRecord();
  if (entries != 2) {
    return fail(BasicVANDOError::owned("expected document response with 2 entries, received " +
                                       std::to_string(entries)));
  }
  const std::optional<format::BsonElement> value = answer.find("value");
  const std::optional<format::BsonElement> schema = answer.find("schema");
  // Two entries can still have the wrong names, and the message lists each one that is missing.
  if (!value || !schema) {
    std::string text = "expected document response with 'value' and 'schema' entries";
    if (!value) text.append(", 'value' is missing");
    if (!schema) text.append(", 'schema' is missing");
    return fail(BasicVANDOError::owned(std::move(text)));
  }
  // The schema is read first, as deserialise_value_and_schema reads it: its errors come first.
  // A schema envelope is a document; an entry of another type is read every time, uncached.
  const std::type_info& decoder_class = typeid(decoder);
  const std::optional<std::span<const std::uint8_t>> schema_bytes = schema->document_bytes();
  AnswerSchemas::ReadSchemaPtr read =
      schema_bytes ? schemas.find(*schema_bytes, decoder_class) : nullptr;
  if (read == nullptr) {
    read = VANDO_TRY(schema->with_deserializer(
        [&](serde::Deserializer& reader) { return decoder.read_schema_from(reader); }));
    // Reached after a successful read, so a schema that failed is not kept and is read again next
    // time.
    if (schema_bytes) schemas.add(*schema_bytes, decoder_class, read);
  }
  Result<schema::AnyRecord> record =
      value->with_deserializer([&](serde::Deserializer& value_reader) {
        return decoder.deserialise_value(value_reader, *read);
      });
  // A value that fails to decode leaves the schema just added in the cache, since that was read
  // successfully.
  if (!record) return std::unexpected(std::move(record).error());
  return storage::MaybeRecord(std::move(*record));
}

}  // namespace vando::platform
