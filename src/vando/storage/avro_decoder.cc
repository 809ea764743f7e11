#include "vando/storage/avro_decoder.h"

#include <cstdlib>
#include <utility>

#include "vando/storage/dyn_schema.h"

namespace vando::storage {

DeserialisedValueAndSchema DeserialisedValueAndSchema::downcast(AnyRecord decoded) {
  auto* pair = decoded.get_if<DeserialisedValueAndSchema>();
  if (pair == nullptr) std::abort();  // a decoded result of another decoder: a caller's bug
  return std::move(*pair);
}

Result<AnyRecord> AvroDecoder::deserialise_value_and_schema(serde::Deserializer& value,
                                                            serde::Deserializer& schema) const {
  using E = ValueDeserialiseError;
  Result<DynSchemaOrUnknown> read = read_dyn_schema(schema, AvroSchema::kKindName);
  if (!read) return fail(E(E::DeserialiseSchema{std::move(read).error()}));
  if (auto* unknown = std::get_if<UnknownSchemaKind>(&*read)) {
    return fail(E(E::UnexpectedSchemaType{AvroSchema::kKindName, std::move(unknown->key)}));
  }
  const DynSchema& dyn = std::get<DynSchema>(*read);
  const AvroSchema* stored = dyn.get_if<AvroSchema>();
  if (stored == nullptr) {
    return fail(E(E::UnexpectedSchemaType{AvroSchema::kKindName, std::string(dyn.kind_name())}));
  }
  const AvroSchema& reader = expected_ != nullptr ? *expected_ : *stored;
  Result<avro::AvroValue> decoded = reader.deserialise_value(value, *stored);
  if (!decoded) return fail(E(E::DeserialiseValue{std::move(decoded).error()}));
  return AnyRecord::of(DeserialisedValueAndSchema{std::move(*decoded), *stored});
}

}  // namespace vando::storage
