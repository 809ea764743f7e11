// DynSchema: an owned schema of any registered kind, and the schema envelope through which
// every stored schema names its kind.
//
// The envelope is a map with exactly one entry: the kind's registered name (a string) to the
// kind's own serialised schema. In JSON: {"avro":{...}} or {"never":null}.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vando/error/result.h"
#include "vando/schema/record_ref.h"
#include "vando/schema/schema_kind.h"
#include "vando/serde/de.h"
#include "vando/serde/ser.h"

namespace vando::schema {

// An immutable schema of any kind together with its kind's registry entry. Copies share the
// schema object (schemas are immutable and may be shared between threads); clone() makes an
// independent copy.
class DynSchema {
 public:
  // `inner` must point to an object of entry.schema_type (schema_kind_of.h builds both).
  DynSchema(const SchemaKindEntry& entry, std::shared_ptr<const void> inner) noexcept
      : entry_(&entry), inner_(std::move(inner)) {}

  const SchemaKindEntry& entry() const noexcept { return *entry_; }
  std::string_view kind_name() const noexcept { return entry_->name; }
  SchemaRef inner() const noexcept { return SchemaRef(inner_.get(), *entry_->schema_type); }
  // The inner schema when it is of type T, else null.
  template <class T>
  const T* get_if() const noexcept {
    return inner().get_if<T>();
  }

  DynSchema clone() const { return DynSchema(*entry_, entry_->clone_schema(inner())); }

  // Pairs `record` with this schema into a serialisable object writing its stored form; fails
  // when the record is not of this kind's record type (see SchemaKindEntry::pair_record).
  Result<StoredRecord> pair(RecordRef record) const { return entry_->pair_record(inner(), record); }

  // Reads a value stored under `writer` and returns it as this schema describes it. A writer
  // of another kind fails with the invalid-value error naming both kinds.
  Result<AnyRecord> deserialize_value(serde::Deserializer& d, const DynSchema& writer) const;

  // DynSchema { inner: <the inner schema's debug text> }
  void debug(std::string& out) const;
  std::string debug_string() const {
    std::string s;
    debug(s);
    return s;
  }

  // Same kind and equal schemas.
  friend bool operator==(const DynSchema& a, const DynSchema& b) {
    return a.entry_ == b.entry_ && a.entry_->equal_schemas(a.inner(), b.inner());
  }

 private:
  const SchemaKindEntry* entry_;
  std::shared_ptr<const void> inner_;  // never null
};

// Writes the envelope: a map of required length 1 with the one entry `name` -> `schema`.
Result<void> serialize_schema_inner(std::string_view name, serde::SerRef schema,
                                    serde::Serializer& s);

// The envelope named a kind that is not registered; the value was skipped when the reader
// could skip it.
struct UnknownSchemaKind {
  std::string key;
  friend bool operator==(const UnknownSchemaKind&, const UnknownSchemaKind&) = default;
};

// What reading an envelope yields: a schema, or the unknown-kind outcome.
using DynSchemaOrUnknown = std::variant<DynSchema, UnknownSchemaKind>;

// The map visitor of the envelope.
//
// With an expected kind name, a key other than it fails with the invalid-value error
// "invalid value: string \"<key>\", expected <name>". A reader that announces a size other than
// 1 fails with the invalid-length error; a reader that does not announce one is checked after
// the entry: further entries are counted and fail the same way. An empty map fails with
// "missing field `schema-type`". The kind's own reader errors are returned as custom errors
// with the same text.
class DynSchemaMapVisitor final : public serde::Visitor {
 public:
  explicit DynSchemaMapVisitor(std::optional<std::string_view> expected_kind = std::nullopt)
      : expected_(expected_kind) {}

  // "a map with one entry, the key being the schema-type and the value being the serialised
  // schema", or with an expected name n "a map with one entry, the key being 'n' and the value
  // being the serialised schema".
  std::string expecting() const override;
  Result<void> visit_map(serde::MapAccess& map) override;

  // The result, once visit_map succeeded.
  std::optional<DynSchemaOrUnknown> value;

 private:
  std::optional<std::string_view> expected_;
};

// Reads an envelope with DynSchemaMapVisitor.
Result<DynSchemaOrUnknown> read_dyn_schema(
    serde::Deserializer& d, std::optional<std::string_view> expected_kind = std::nullopt);

// The text of a kind's error as a reader error: a DeError stays as it is, any other error
// becomes a custom DeError with the same text.
VANDOError as_reader_error(VANDOError error);

}  // namespace vando::schema

// A DynSchema writes its envelope. Reading one fails on an unknown kind with the unknown-variant
// error listing the registered kinds; read_dyn_schema yields the unknown-kind outcome instead.
template <>
struct vando::serde::Serialize<vando::schema::DynSchema> {
  static Result<void> serialize(const vando::schema::DynSchema& schema, Serializer& s);
};
template <>
struct vando::serde::Deserialize<vando::schema::DynSchema> {
  static Result<vando::schema::DynSchema> deserialize(Deserializer& d);
};
