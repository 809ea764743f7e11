#include "vando/platform/answers.h"

#include <optional>
#include <string>

#include "vando/error/basic_error.h"

namespace vando::platform {

Result<std::uint64_t> length_from_answer(const format::BsonDocument& answer) {
  const std::optional<format::BsonElement> len = answer.find("len");
  if (!len) {
    return fail(BasicVANDOError::from_static("'len' expects BSON response to contain 'len' field"));
  }
  if (len->type() != format::BsonType::Int64) {
    std::string text = "'len' expects Int64 BSON response, received ";
    text.append(format::bson_type_name(len->type()));
    return fail(BasicVANDOError::owned(std::move(text)));
  }
  const std::int64_t value = *len->as_int64();
  if (value < 0) {
    return fail(BasicVANDOError::owned("'len' expects a length of 0 or more, received " +
                                       std::to_string(value)));
  }
  return static_cast<std::uint64_t>(value);
}

Result<storage::MaybeRecord> element_from_answer(
    const format::BsonDocument& answer, const storage::ValueAndSchemaDeserialiseSeed& decoder) {
  const std::size_t entries = answer.size();
  if (entries == 0) return storage::MaybeRecord();
  if (entries != 2) {
    return fail(BasicVANDOError::owned("expected document response with 2 entries, received " +
                                       std::to_string(entries)));
  }
  const std::optional<format::BsonElement> value = answer.find("value");
  const std::optional<format::BsonElement> schema = answer.find("schema");
  if (!value || !schema) {
    std::string text = "expected document response with 'value' and 'schema' entries";
    if (!value) text.append(", 'value' is missing");
    if (!schema) text.append(", 'schema' is missing");
    return fail(BasicVANDOError::owned(std::move(text)));
  }
  Result<schema::AnyRecord> record =
      value->with_deserializer([&](serde::Deserializer& value_reader) -> Result<schema::AnyRecord> {
        return schema->with_deserializer(
            [&](serde::Deserializer& schema_reader) -> Result<schema::AnyRecord> {
              return decoder.deserialise_value_and_schema(value_reader, schema_reader);
            });
      });
  if (!record) return std::unexpected(std::move(record).error());
  return storage::MaybeRecord(std::move(*record));
}

}  // namespace vando::platform
