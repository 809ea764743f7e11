// Schema: the model of an Avro schema.
//
// A Schema is one of 25 kinds: the eight primitives, array, map, union, the three named types
// (record, enum, fixed), the logical types (each kept on its underlying type: a decimal on bytes
// or on a fixed, a uuid on a string or on a fixed of 16 bytes, a duration on a fixed of 12
// bytes, the date and time types on int or long), and Ref, a reference by full name to a named
// type defined earlier in the same schema.
//
// Schemas are values: copying one copies its tree (array items and map values are shared, never
// changed); equality is structural and covers every attribute the model keeps (docs, aliases,
// defaults, orders included). A schema read from a declaration (parser.h) obeys the Avro rules;
// one built in code is checked only by UnionSchema::make, the rest is the builder's contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vando/avro/json_value.h"
#include "vando/avro/name.h"
#include "vando/error/result.h"
#include "vando/serde/de.h"
#include "vando/serde/ser.h"

namespace vando::avro {

enum class SchemaKind : std::uint8_t {
  Null,
  Boolean,
  Int,
  Long,
  Float,
  Double,
  Bytes,
  String,
  Array,
  Map,
  Union,
  Record,
  Enum,
  Fixed,
  Decimal,
  Uuid,
  Date,
  TimeMillis,
  TimeMicros,
  TimestampMillis,
  TimestampMicros,
  LocalTimestampMillis,
  LocalTimestampMicros,
  Duration,
  Ref,
};

inline constexpr std::size_t kSchemaKindCount = 25;

// The kind names ("Null", "Boolean", ..., "Ref") in kind order.
std::span<const std::string_view> schema_kind_names() noexcept;
std::string_view kind_name(SchemaKind kind) noexcept;

// The "logicalType" text of a logical kind ("decimal", "uuid", "date", "time-millis",
// "time-micros", "timestamp-millis", "timestamp-micros", "local-timestamp-millis",
// "local-timestamp-micros", "duration"); empty for the other kinds.
std::string_view logical_type_name(SchemaKind kind) noexcept;

// How a record field takes part in sorting.
enum class FieldOrder : std::uint8_t { Ascending, Descending, Ignore };
// "ascending", "descending" or "ignore".
std::string_view field_order_name(FieldOrder order) noexcept;

class Schema;
struct RecordField;

class ArraySchema {
 public:
  explicit ArraySchema(Schema items);
  const Schema& items() const noexcept { return *items_; }
  friend bool operator==(const ArraySchema& a, const ArraySchema& b);

 private:
  std::shared_ptr<const Schema> items_;  // never null
};

class MapSchema {
 public:
  // The values' schema; keys are always strings.
  explicit MapSchema(Schema values);
  const Schema& values() const noexcept { return *values_; }
  friend bool operator==(const MapSchema& a, const MapSchema& b);

 private:
  std::shared_ptr<const Schema> values_;  // never null
};

class UnionSchema {
 public:
  // Checks the union rules and fails with a SchemaError: no branch may be a union (NestedUnion,
  // "a union may not directly contain another union"); no two branches may have one unnamed
  // Avro type, logical types counting as their underlying type, nor one full name, definitions
  // and references alike (DuplicateUnionBranch, "duplicate type 'int' in union"). An empty
  // union is valid.
  static Result<UnionSchema> make(std::vector<Schema> branches);

  const std::vector<Schema>& branches() const noexcept { return branches_; }
  friend bool operator==(const UnionSchema& a, const UnionSchema& b);

 private:
  explicit UnionSchema(std::vector<Schema> branches);
  std::vector<Schema> branches_;
};

struct RecordSchema {
  Name name;
  std::optional<std::string> doc;
  // Alternative full names.
  std::vector<Name> aliases;
  std::vector<RecordField> fields;

  friend bool operator==(const RecordSchema& a, const RecordSchema& b);
};

struct EnumSchema {
  Name name;
  std::optional<std::string> doc;
  std::vector<Name> aliases;
  // Distinct simple names, in order.
  std::vector<std::string> symbols;
  // One of the symbols, used by readers for a symbol they do not know.
  std::optional<std::string> default_symbol;

  friend bool operator==(const EnumSchema& a, const EnumSchema& b) = default;
};

struct FixedSchema {
  Name name;
  std::optional<std::string> doc;
  std::vector<Name> aliases;
  // The number of bytes of every value.
  std::size_t size = 0;

  friend bool operator==(const FixedSchema& a, const FixedSchema& b) = default;
};

// A decimal number: unscaled two's-complement big-endian integer x 10^-scale.
// Invariant (checked by the parser): 0 < precision, scale <= precision, and on a fixed the
// precision fits its size.
struct DecimalSchema {
  std::uint32_t precision = 1;
  std::uint32_t scale = 0;
  // The underlying fixed; none: the underlying type is bytes.
  std::optional<FixedSchema> fixed;

  friend bool operator==(const DecimalSchema& a, const DecimalSchema& b) = default;
};

struct UuidSchema {
  // The underlying fixed (16 bytes); none: the underlying type is string.
  std::optional<FixedSchema> fixed;

  friend bool operator==(const UuidSchema& a, const UuidSchema& b) = default;
};

struct DurationSchema {
  // The underlying fixed (12 bytes).
  FixedSchema fixed;

  friend bool operator==(const DurationSchema& a, const DurationSchema& b) = default;
};

// A use of a named type defined earlier.
struct RefSchema {
  Name name;

  friend bool operator==(const RefSchema& a, const RefSchema& b) = default;
};

class Schema {
 public:
  // The null schema.
  Schema() noexcept;
  Schema(const Schema&);
  Schema(Schema&&) noexcept;
  Schema& operator=(const Schema&);
  Schema& operator=(Schema&&) noexcept;
  ~Schema();

  static Schema null();
  static Schema boolean();
  static Schema int_();
  static Schema long_();
  static Schema float_();
  static Schema double_();
  static Schema bytes();
  static Schema string();
  // Logical types on int: days since 1970-01-01; milliseconds after midnight.
  static Schema date();
  static Schema time_millis();
  // Logical types on long.
  static Schema time_micros();
  static Schema timestamp_millis();
  static Schema timestamp_micros();
  static Schema local_timestamp_millis();
  static Schema local_timestamp_micros();

  Schema(ArraySchema s);     // NOLINT(google-explicit-constructor): a schema of that kind
  Schema(MapSchema s);       // NOLINT(google-explicit-constructor)
  Schema(UnionSchema s);     // NOLINT(google-explicit-constructor)
  Schema(RecordSchema s);    // NOLINT(google-explicit-constructor)
  Schema(EnumSchema s);      // NOLINT(google-explicit-constructor)
  Schema(FixedSchema s);     // NOLINT(google-explicit-constructor)
  Schema(DecimalSchema s);   // NOLINT(google-explicit-constructor)
  Schema(UuidSchema s);      // NOLINT(google-explicit-constructor)
  Schema(DurationSchema s);  // NOLINT(google-explicit-constructor)
  Schema(RefSchema s);       // NOLINT(google-explicit-constructor)

  SchemaKind kind() const noexcept { return kind_; }
  // "Null", ..., "Ref".
  std::string_view kind_name() const noexcept { return avro::kind_name(kind_); }

  // The attributes of this kind (ArraySchema, ..., RefSchema), or null for another kind or a
  // kind without attributes.
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&payload_);
  }

  // The full name this schema defines (a record, enum or fixed, or a logical type on a fixed)
  // or refers to (a Ref); null for unnamed kinds.
  const Name* name() const noexcept;
  // The fixed this schema is or stands on (Fixed, Decimal or Uuid on a fixed, Duration); null
  // otherwise.
  const FixedSchema* fixed() const noexcept;
  // The Avro type name under any logical type: "null", ..., "string", "array", "map", "union",
  // "record", "enum" or "fixed"; a Ref gives "ref".
  std::string_view avro_type() const noexcept;

  friend bool operator==(const Schema& a, const Schema& b);

 private:
  explicit Schema(SchemaKind kind) noexcept;

  SchemaKind kind_;
  std::variant<std::monostate, ArraySchema, MapSchema, UnionSchema, RecordSchema, EnumSchema,
               FixedSchema, DecimalSchema, UuidSchema, DurationSchema, RefSchema>
      payload_;
};

struct RecordField {
  std::string name;
  std::optional<std::string> doc;
  Schema type;
  // The JSON value readers use when the writer's record lacks this field.
  std::optional<JsonValue> default_value;
  FieldOrder order = FieldOrder::Ascending;
  // Alternative simple names.
  std::vector<std::string> aliases;

  friend bool operator==(const RecordField& a, const RecordField& b) = default;
};

// Defined here, where RecordField is complete (the variant's members need it).
inline Schema::Schema() noexcept : kind_(SchemaKind::Null) {}
inline Schema::Schema(SchemaKind kind) noexcept : kind_(kind) {}
inline Schema::Schema(const Schema&) = default;
inline Schema::Schema(Schema&&) noexcept = default;
inline Schema& Schema::operator=(const Schema&) = default;
inline Schema& Schema::operator=(Schema&&) noexcept = default;
inline Schema::~Schema() = default;
inline Schema Schema::null() { return Schema(SchemaKind::Null); }
inline Schema Schema::boolean() { return Schema(SchemaKind::Boolean); }
inline Schema Schema::int_() { return Schema(SchemaKind::Int); }
inline Schema Schema::long_() { return Schema(SchemaKind::Long); }
inline Schema Schema::float_() { return Schema(SchemaKind::Float); }
inline Schema Schema::double_() { return Schema(SchemaKind::Double); }
inline Schema Schema::bytes() { return Schema(SchemaKind::Bytes); }
inline Schema Schema::string() { return Schema(SchemaKind::String); }
inline Schema Schema::date() { return Schema(SchemaKind::Date); }
inline Schema Schema::time_millis() { return Schema(SchemaKind::TimeMillis); }
inline Schema Schema::time_micros() { return Schema(SchemaKind::TimeMicros); }
inline Schema Schema::timestamp_millis() { return Schema(SchemaKind::TimestampMillis); }
inline Schema Schema::timestamp_micros() { return Schema(SchemaKind::TimestampMicros); }
inline Schema Schema::local_timestamp_millis() { return Schema(SchemaKind::LocalTimestampMillis); }
inline Schema Schema::local_timestamp_micros() { return Schema(SchemaKind::LocalTimestampMicros); }

}  // namespace vando::avro

// A schema is written as its JSON declaration (declaration.h) and read by the schema parser
// (parser.h), from any self-describing reader.
template <>
struct vando::serde::Serialize<vando::avro::Schema> {
  static Result<void> serialize(const vando::avro::Schema& schema, Serializer& s);
};
template <>
struct vando::serde::Deserialize<vando::avro::Schema> {
  static Result<vando::avro::Schema> deserialize(Deserializer& d);
};
