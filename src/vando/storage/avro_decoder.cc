#include "vando/storage/avro_decoder.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "vando/schema/dyn_schema.h"

namespace vando::storage {

DeserialisedValueAndSchema DeserialisedValueAndSchema::downcast(AnyRecord decoded) {
  auto* pair = decoded.get_if<DeserialisedValueAndSchema>();
  if (pair == nullptr) std::abort();  // a decoded result of another decoder: a caller's bug
  return std::move(*pair);
}

namespace {

using E = ValueDeserialiseError;

// Step 1: the stored schema, from its envelope.
Result<std::shared_ptr<const AvroSchema>> read_stored_schema(serde::Deserializer& schema) {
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
  return std::make_shared<const AvroSchema>(*stored);
}

// The schemas this thread read most recently, by the bytes they were stored as. Stores keep a
// few schemas per stream (one per change of schema), so a small list catches nearly every read.
class StoredSchemaCache {
 public:
  using StoredSchema = ValueAndSchemaDeserialiseSeed::StoredSchema;

  std::shared_ptr<const AvroSchema> find(const StoredSchema& s) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[(next_ + entries_.size() - 1 - i) % entries_.size()];
      if (std::ranges::equal(e.bytes, s.bytes) && e.format == s.format) return e.schema;
    }
    return nullptr;
  }
  void add(const StoredSchema& s, std::shared_ptr<const AvroSchema> schema) {
    Entry e{s.format, std::vector<std::uint8_t>(s.bytes.begin(), s.bytes.end()), std::move(schema)};
    if (entries_.size() < kCapacity) {
      entries_.push_back(std::move(e));
      next_ = entries_.size() % kCapacity;
    } else {
      entries_[next_] = std::move(e);
      next_ = (next_ + 1) % kCapacity;
    }
  }

 private:
  static constexpr std::size_t kCapacity = 16;
  struct Entry {
    format::AnyBinaryFormat format;
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<const AvroSchema> schema;
  };
  std::vector<Entry> entries_;
  std::size_t next_ = 0;  // the slot written next (the oldest once full)
};

thread_local StoredSchemaCache t_stored_schemas;

}  // namespace

Result<AnyRecord> AvroDecoder::decode_value(serde::Deserializer& value,
                                            std::shared_ptr<const AvroSchema> stored) const {
  const AvroSchema& reader = expected_ != nullptr ? *expected_ : *stored;
  Result<avro::AvroValue> decoded = reader.deserialize_value(value, *stored);
  if (!decoded) return fail(E(E::DeserialiseValue{std::move(decoded).error()}));
  return AnyRecord::of(DeserialisedValueAndSchema{std::move(*decoded), std::move(stored)});
}

Result<AnyRecord> AvroDecoder::deserialise_value_and_schema(serde::Deserializer& value,
                                                            serde::Deserializer& schema) const {
  std::shared_ptr<const AvroSchema> stored = VANDO_TRY(read_stored_schema(schema));
  return decode_value(value, std::move(stored));
}

Result<AnyRecord> AvroDecoder::deserialise_stored(serde::Deserializer& value,
                                                  const StoredSchema& schema) const {
  // Read before from these very bytes: the same schema, already checked.
  if (std::shared_ptr<const AvroSchema> known = t_stored_schemas.find(schema)) {
    return decode_value(value, std::move(known));
  }
  std::shared_ptr<const AvroSchema> read = VANDO_TRY(schema.format.with_deserialiser(
      schema.bytes, [](serde::Deserializer& reader) { return read_stored_schema(reader); }));
  t_stored_schemas.add(schema, read);
  return decode_value(value, std::move(read));
}

}  // namespace vando::storage
