// The registry entry of a schema kind: its registered name and the operations through which a
// type-erased schema of that kind is written, shown, read, paired with a record and used to
// decode stored values.
//
// Every operation receives type-erased objects and checks at run time that they are of the
// kind's own schema and record types. Entries are built by schema_kind_entry<T>()
// (schema_kind_of.h) and listed in the schema registry (schema_registry.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include "vando/error/result.h"
#include "vando/schema/record_ref.h"
#include "vando/serde/de.h"
#include "vando/serde/ser.h"

namespace vando::schema {

class DynSchema;

// A borrowed schema object of any kind.
class SchemaRef {
 public:
  SchemaRef(const void* schema, const std::type_info& type) noexcept
      : schema_(schema), type_(&type) {}
  template <class T>
  static SchemaRef of(const T& schema) noexcept {
    return SchemaRef(std::addressof(schema), typeid(T));
  }

  const std::type_info& type() const noexcept { return *type_; }
  template <class T>
  const T* get_if() const noexcept {
    return *type_ == typeid(T) ? static_cast<const T*>(schema_) : nullptr;
  }

 private:
  const void* schema_;
  const std::type_info* type_;
};

// A record paired with a schema of its kind: a serialisable object that writes the record in
// the schema's stored form. Borrows both; they must outlive it.
struct StoredRecord {
  const void* schema;
  const void* record;
  Result<void> (*write)(const void* schema, const void* record, serde::Serializer& s);
};

struct SchemaKindEntry {
  // The registered name ("avro", "never"), the key of the schema envelope.
  std::string_view name;
  // The kind's schema type.
  const std::type_info* schema_type;
  std::string_view schema_type_name;

  // 1. Writes the kind's own serialised schema (the envelope's value).
  Result<void> (*serialize_schema)(SchemaRef schema, serde::Serializer& s);
  // 2. Appends the schema's debug text.
  void (*debug_schema)(SchemaRef schema, std::string& out);
  // 3. Reads a schema of this kind (the envelope's value).
  Result<DynSchema> (*deserialize_schema)(serde::Deserializer& d);
  // 4. Pairs a record with a schema of this kind. A record of another type fails with the
  //    invalid-type error "invalid type: <record type>, expected <kind name>".
  Result<StoredRecord> (*pair_record)(SchemaRef schema, RecordRef record);
  // 5. Decodes a value stored under `writer` (a schema of this kind), read as `reader`.
  Result<AnyRecord> (*deserialize_value)(SchemaRef reader, serde::Deserializer& d,
                                         SchemaRef writer);

  // A deep copy of a schema of this kind.
  std::shared_ptr<const void> (*clone_schema)(SchemaRef schema);
  // Equality of two schemas of this kind (false when either is of another type).
  bool (*equal_schemas)(SchemaRef a, SchemaRef b);
};

}  // namespace vando::schema

template <>
struct vando::serde::Serialize<vando::schema::StoredRecord> {
  static Result<void> serialize(const vando::schema::StoredRecord& r, Serializer& s) {
    return r.write(r.schema, r.record, s);
  }
};
