// The kinds stored as an Avro int or long: int and long themselves and the logical types that
// stand on them. This table is the one place that says which logical type is stored as which;
// the encoders, decoders and checks ask it instead of listing the kinds again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vando/avro/schema.h"
#include "vando/avro/value.h"

namespace vando::avro {

struct IntegerKind {
  SchemaKind kind;
  // SchemaKind::Int or SchemaKind::Long.
  SchemaKind stored_as;
  // The kind of a value that carries this type (Int, Long, Date, ...).
  ValueKind value_kind;
  // That value, holding `n`. REQUIRES: `n` fits an int when the kind is stored as an int.
  AvroValue (*value)(std::int64_t n);
};

inline constexpr IntegerKind kIntegerKinds[] = {
    {SchemaKind::Int, SchemaKind::Int, ValueKind::Int,
     [](std::int64_t n) { return AvroValue::int_(static_cast<std::int32_t>(n)); }},
    {SchemaKind::Date, SchemaKind::Int, ValueKind::Date,
     [](std::int64_t n) { return AvroValue::date(static_cast<std::int32_t>(n)); }},
    {SchemaKind::TimeMillis, SchemaKind::Int, ValueKind::TimeMillis,
     [](std::int64_t n) { return AvroValue::time_millis(static_cast<std::int32_t>(n)); }},
    {SchemaKind::Long, SchemaKind::Long, ValueKind::Long, &AvroValue::long_},
    {SchemaKind::TimeMicros, SchemaKind::Long, ValueKind::TimeMicros, &AvroValue::time_micros},
    {SchemaKind::TimestampMillis, SchemaKind::Long, ValueKind::TimestampMillis,
     &AvroValue::timestamp_millis},
    {SchemaKind::TimestampMicros, SchemaKind::Long, ValueKind::TimestampMicros,
     &AvroValue::timestamp_micros},
    {SchemaKind::LocalTimestampMillis, SchemaKind::Long, ValueKind::LocalTimestampMillis,
     &AvroValue::local_timestamp_millis},
    {SchemaKind::LocalTimestampMicros, SchemaKind::Long, ValueKind::LocalTimestampMicros,
     &AvroValue::local_timestamp_micros},
};

namespace detail {

// kIntegerKinds' position of each schema kind, or -1: one look-up per value on the hot paths.
inline constexpr std::array<std::int8_t, kSchemaKindCount> kIntegerKindAt = [] {
  std::array<std::int8_t, kSchemaKindCount> at{};
  at.fill(-1);
  for (std::size_t i = 0; i < std::size(kIntegerKinds); ++i) {
    at[static_cast<std::size_t>(kIntegerKinds[i].kind)] = static_cast<std::int8_t>(i);
  }
  return at;
}();

}  // namespace detail

// The entry of `kind`, or null when it is not stored as an int or a long.
constexpr const IntegerKind* integer_kind(SchemaKind kind) noexcept {
  const std::int8_t at = detail::kIntegerKindAt[static_cast<std::size_t>(kind)];
  return at < 0 ? nullptr : &kIntegerKinds[at];
}

// SchemaKind::Int for int, date and time-millis; SchemaKind::Long for long, time-micros and the
// four timestamps; every other kind gives itself.
constexpr SchemaKind stored_as(SchemaKind kind) noexcept {
  const IntegerKind* k = integer_kind(kind);
  return k == nullptr ? kind : k->stored_as;
}

}  // namespace vando::avro
