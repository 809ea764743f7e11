/*
 * Implements the schema model: the texts for kinds, logical types and field orders, the
 * constructors that pair a kind with its attributes, the union check and structural equality. A
 * Schema is a kind plus a variant payload, and the constructors keep the two in step, so the
 * accessors can pick the payload by kind. name() builds on fixed(), and avro_type() reduces
 * logical types to their underlying type. UnionSchema::make uses both to tell branches apart.
 */
#include "vando/avro/schema.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <utility>

#include "vando/avro/integer_kinds.h"
#include "vando/avro/schema_error.h"

namespace vando::avro {

namespace {

// Indexed by the value of SchemaKind, so the order must be that of the enum: Union is 10 and finds
// the eleventh entry. A kind added to the enum needs its name at the same position here.
constexpr std::array<std::string_view, kSchemaKindCount> kKindNames = {
    "Null",
    "Boolean",
    "Int",
    "Long",
    "Float",
    "Double",
    "Bytes",
    "String",
    "Array",
    "Map",
    "Union",
    "Record",
    "Enum",
    "Fixed",
    "Decimal",
    "Uuid",
    "Date",
    "TimeMillis",
    "TimeMicros",
    "TimestampMillis",
    "TimestampMicros",
    "LocalTimestampMillis",
    "LocalTimestampMicros",
    "Duration",
    "Ref",
};

}  // namespace

std::span<const std::string_view> schema_kind_names() noexcept { return kKindNames; }

// There is no range check; `kind` must be one of the enumerators.
std::string_view kind_name(SchemaKind kind) noexcept {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::string_view logical_type_name(SchemaKind kind) noexcept {
  switch (kind) {
    case SchemaKind::Decimal:
      return "decimal";
    case SchemaKind::Uuid:
      return "uuid";
    case SchemaKind::Date:
      return "date";
    case SchemaKind::TimeMillis:
      return "time-millis";
    case SchemaKind::TimeMicros:
      return "time-micros";
    case SchemaKind::TimestampMillis:
      return "timestamp-millis";
    case SchemaKind::TimestampMicros:
      return "timestamp-micros";
    case SchemaKind::LocalTimestampMillis:
      return "local-timestamp-millis";
    case SchemaKind::LocalTimestampMicros:
      return "local-timestamp-micros";
    case SchemaKind::Duration:
      return "duration";
    default:
      return {};
  }
}

std::string_view field_order_name(FieldOrder order) noexcept {
  switch (order) {
    case FieldOrder::Ascending:
      return "ascending";
    case FieldOrder::Descending:
      return "descending";
    case FieldOrder::Ignore:
      return "ignore";
  }
  // Reached only by a value outside the enumerators.
  return "ascending";
}

// Defined here because Schema is still incomplete where the header declares this class. Copies
// share the items' node, which is const.
ArraySchema::ArraySchema(Schema items) : items_(std::make_shared<const Schema>(std::move(items))) {}
bool operator==(const ArraySchema& a, const ArraySchema& b) {
  // Copies share one node, so comparing the pointers first avoids walking the whole tree;
  // separately built items are compared by structure.
  return a.items_ == b.items_ || *a.items_ == *b.items_;
}

MapSchema::MapSchema(Schema values) : values_(std::make_shared<const Schema>(std::move(values))) {}
bool operator==(const MapSchema& a, const MapSchema& b) {
  return a.values_ == b.values_ || *a.values_ == *b.values_;
}

UnionSchema::UnionSchema(std::vector<Schema> branches) : branches_(std::move(branches)) {}

Result<UnionSchema> UnionSchema::make(std::vector<Schema> branches) {
  // Unnamed branches are told apart by their Avro type, named ones by their full name; the two
  // sets are kept apart so that a record called "array" does not clash with an array.
  std::set<std::string_view> unnamed;
  std::set<std::string_view> named;
  // The sets hold views and own no text, so `branches` must not be moved or changed until the loop
  // is done.
  for (const Schema& b : branches) {
    // Looking one level down is enough: a Ref names a record, enum or fixed, so it cannot hide a
    // union.
    if (b.kind() == SchemaKind::Union) {
      return fail(SchemaError(SchemaError::Kind::NestedUnion,
                              "a union may not directly contain another union"));
    }
    const Name* name = b.name();
    // insert() reports false for a key already present. For [int, date] both branches give "int",
    // so the second is refused; two fixeds with different full names are both accepted.
    bool fresh =
        name ? named.insert(name->fullname()).second : unnamed.insert(b.avro_type()).second;
    if (!fresh) {
      return fail(SchemaError(
          SchemaError::Kind::DuplicateUnionBranch,
          fmt::format("duplicate type '{}' in union", name ? name->fullname() : b.avro_type())));
    }
  }
  return UnionSchema(std::move(branches));
}

bool operator==(const UnionSchema& a, const UnionSchema& b) { return a.branches_ == b.branches_; }

// Written out by hand, unlike the defaulted comparisons of the other attribute types, because
// RecordField is incomplete at the declaration. A new member of RecordSchema must be added here
// too.
bool operator==(const RecordSchema& a, const RecordSchema& b) {
  return a.name == b.name && a.doc == b.doc && a.aliases == b.aliases && a.fields == b.fields;
}

// Each constructor sets the kind that belongs to its payload. fixed() and name() call std::get by
// kind and would throw inside a noexcept function, ending the program, if the two disagreed.
Schema::Schema(ArraySchema s) : kind_(SchemaKind::Array), payload_(std::move(s)) {}
Schema::Schema(MapSchema s) : kind_(SchemaKind::Map), payload_(std::move(s)) {}
Schema::Schema(UnionSchema s) : kind_(SchemaKind::Union), payload_(std::move(s)) {}
Schema::Schema(RecordSchema s) : kind_(SchemaKind::Record), payload_(std::move(s)) {}
Schema::Schema(EnumSchema s) : kind_(SchemaKind::Enum), payload_(std::move(s)) {}
Schema::Schema(FixedSchema s) : kind_(SchemaKind::Fixed), payload_(std::move(s)) {}
Schema::Schema(DecimalSchema s) : kind_(SchemaKind::Decimal), payload_(std::move(s)) {}
Schema::Schema(UuidSchema s) : kind_(SchemaKind::Uuid), payload_(std::move(s)) {}
Schema::Schema(DurationSchema s) : kind_(SchemaKind::Duration), payload_(std::move(s)) {}
Schema::Schema(RefSchema s) : kind_(SchemaKind::Ref), payload_(std::move(s)) {}

// The result points into this schema, so it is valid only while the schema lives and is not
// assigned to.
const FixedSchema* Schema::fixed() const noexcept {
  switch (kind_) {
    case SchemaKind::Fixed:
      return std::get_if<FixedSchema>(&payload_);
    case SchemaKind::Decimal: {
      const auto& f = std::get<DecimalSchema>(payload_).fixed;
      return f ? &*f : nullptr;
    }
    case SchemaKind::Uuid: {
      const auto& f = std::get<UuidSchema>(payload_).fixed;
      return f ? &*f : nullptr;
    }
    case SchemaKind::Duration:
      return &std::get<DurationSchema>(payload_).fixed;
    default:
      return nullptr;
  }
}

const Name* Schema::name() const noexcept {
  switch (kind_) {
    case SchemaKind::Record:
      return &std::get<RecordSchema>(payload_).name;
    case SchemaKind::Enum:
      return &std::get<EnumSchema>(payload_).name;
    case SchemaKind::Ref:
      return &std::get<RefSchema>(payload_).name;
    default: {
      // Covers Fixed itself and the logical types on a fixed; a decimal on bytes or a uuid on
      // string has no fixed and so no name.
      const FixedSchema* f = fixed();
      return f ? &f->name : nullptr;
    }
  }
}

std::string_view Schema::avro_type() const noexcept {
  // stored_as() first reduces the date and time kinds to Int or Long, so TimestampMicros gives
  // "long" without a case of its own.
  switch (stored_as(kind_)) {
    case SchemaKind::Null:
      return "null";
    case SchemaKind::Boolean:
      return "boolean";
    case SchemaKind::Int:
      return "int";
    case SchemaKind::Long:
      return "long";
    case SchemaKind::Float:
      return "float";
    case SchemaKind::Double:
      return "double";
    case SchemaKind::Bytes:
      return "bytes";
    case SchemaKind::String:
      return "string";
    case SchemaKind::Array:
      return "array";
    case SchemaKind::Map:
      return "map";
    case SchemaKind::Union:
      return "union";
    case SchemaKind::Record:
      return "record";
    case SchemaKind::Enum:
      return "enum";
    case SchemaKind::Fixed:
    case SchemaKind::Duration:
      return "fixed";
    case SchemaKind::Decimal:
      // For decimal and uuid the kind alone does not decide the type; the optional fixed does.
      return fixed() ? "fixed" : "bytes";
    case SchemaKind::Uuid:
      return fixed() ? "fixed" : "string";
    case SchemaKind::Ref:
      // The reference is not looked up here, so callers that need the real type must follow it
      // first.
      return "ref";
    default:  // the logical types on int and long: stored_as gave Int or Long
      break;
  }
  return "null";
}

bool operator==(const Schema& a, const Schema& b) {
  // The kind must be compared as well: int, date and null all have an empty payload and would
  // otherwise be equal.
  return a.kind_ == b.kind_ && a.payload_ == b.payload_;
}

}  // namespace vando::avro
