// AvroValue: one Avro datum held without its schema.
//
// A value is of one kind: the eight primitives, Fixed, Enum, Union, Array, Map, Record, or one of
// the logical kinds (Decimal, Uuid, Date, the time and timestamp kinds, Duration), each held in
// the payload of its underlying type. A record value carries its field names, in order, and a
// map value keeps its entries in insertion order; such a value is checked and shaped against a
// schema when it is encoded (validate.h), and a decoded value is always shaped by its schema
// (record fields in schema order, every union value a Union, every enum value an Enum).
//
// Values are immutable trees: copying copies the tree (a union's inner value is shared). Equality
// is structural: same kind and equal payloads, floats and doubles compared bit for bit (so a NaN
// equals itself and 0.0 differs from -0.0), records and maps compared in order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vando::avro {

enum class ValueKind : std::uint8_t {
  Null,
  Boolean,
  Int,
  Long,
  Float,
  Double,
  Bytes,
  String,
  Fixed,
  Enum,
  Union,
  Array,
  Map,
  Record,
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
};

// "Null", "Boolean", ..., "Duration".
std::string_view value_kind_name(ValueKind kind) noexcept;

class AvroValue {
 public:
  // A record field (name and value) or a map entry (key and value).
  struct Entry;
  using Entries = std::vector<Entry>;
  using Bytes = std::vector<std::uint8_t>;

  struct EnumSymbol {
    std::uint32_t index = 0;
    std::string symbol;
    friend bool operator==(const EnumSymbol&, const EnumSymbol&) = default;
  };
  struct UnionBranch {
    std::uint32_t index = 0;
    std::shared_ptr<const AvroValue> value;  // never null
    friend bool operator==(const UnionBranch& a, const UnionBranch& b);
  };
  struct DurationParts {
    std::uint32_t months = 0;
    std::uint32_t days = 0;
    std::uint32_t millis = 0;
    friend bool operator==(const DurationParts&, const DurationParts&) = default;
  };

  // Null.
  AvroValue() noexcept;
  AvroValue(const AvroValue&);
  AvroValue(AvroValue&&) noexcept;
  AvroValue& operator=(const AvroValue&);
  AvroValue& operator=(AvroValue&&) noexcept;
  ~AvroValue();

  static AvroValue null();
  static AvroValue boolean(bool b);
  static AvroValue int_(std::int32_t i);
  static AvroValue long_(std::int64_t l);
  static AvroValue float_(float f);
  static AvroValue double_(double d);
  static AvroValue bytes(Bytes b);
  static AvroValue string(std::string s);
  // A fixed of bytes.size() bytes.
  static AvroValue fixed(Bytes bytes);
  // An enum symbol with its position in the schema's symbols. When encoded, the symbol decides.
  static AvroValue enum_(std::uint32_t index, std::string symbol);
  // The value of branch `index` of a union.
  static AvroValue union_(std::uint32_t index, AvroValue value);
  static AvroValue array(std::vector<AvroValue> items);
  // String keys; entries in insertion order.
  static AvroValue map(Entries entries);
  // Field name -> value, in order.
  static AvroValue record(Entries fields);
  // The unscaled number as big-endian two's-complement bytes.
  static AvroValue decimal(Bytes unscaled);
  // The textual form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (checked when encoded).
  static AvroValue uuid(std::string text);
  // Days since 1970-01-01.
  static AvroValue date(std::int32_t days);
  // Milliseconds after midnight.
  static AvroValue time_millis(std::int32_t ms);
  // Microseconds after midnight.
  static AvroValue time_micros(std::int64_t us);
  // Since 1970-01-01T00:00:00Z (timestamp) or in local time (local timestamp).
  static AvroValue timestamp_millis(std::int64_t v);
  static AvroValue timestamp_micros(std::int64_t v);
  static AvroValue local_timestamp_millis(std::int64_t v);
  static AvroValue local_timestamp_micros(std::int64_t v);
  static AvroValue duration(DurationParts d);

  ValueKind kind() const noexcept { return kind_; }
  std::string_view kind_name() const noexcept { return value_kind_name(kind_); }

  // Payload accessors; each answers null / nullopt when the value is of another kind.
  std::optional<bool> as_bool() const noexcept;
  // Int, Date, TimeMillis.
  std::optional<std::int32_t> as_int() const noexcept;
  // Long and the long-based logical kinds (TimeMicros, the timestamps); not Int.
  std::optional<std::int64_t> as_long() const noexcept;
  std::optional<float> as_float() const noexcept;
  std::optional<double> as_double() const noexcept;
  // Bytes, Fixed, Decimal.
  const Bytes* as_bytes() const noexcept;
  // String, Uuid.
  const std::string* as_string() const noexcept;
  const EnumSymbol* as_enum() const noexcept;
  const UnionBranch* as_union() const noexcept;
  const std::vector<AvroValue>* as_array() const noexcept;
  // Map entries or record fields.
  const Entries* as_entries() const noexcept;
  const DurationParts* as_duration() const noexcept;

  // For a record: the value of field `name`, or null.
  const AvroValue* field(std::string_view name) const noexcept;

  // Debug text, e.g. Record { count: Long(1), tags: Array [String("a")] }.
  void debug(std::string& out) const;
  std::string debug_string() const {
    std::string s;
    debug(s);
    return s;
  }

  friend bool operator==(const AvroValue& a, const AvroValue& b);

 private:
  using Payload = std::variant<std::monostate, bool, std::int32_t, std::int64_t, float, double,
                               Bytes, std::string, EnumSymbol, UnionBranch, std::vector<AvroValue>,
                               Entries, DurationParts>;
  AvroValue(ValueKind kind, Payload payload);

  ValueKind kind_;
  Payload payload_;
};

struct AvroValue::Entry {
  std::string name;
  AvroValue value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Defined here, where Entry is complete (the payload's members need it).
inline AvroValue::AvroValue() noexcept : kind_(ValueKind::Null) {}
inline AvroValue::AvroValue(ValueKind kind, Payload payload)
    : kind_(kind), payload_(std::move(payload)) {}
inline AvroValue::AvroValue(const AvroValue&) = default;
inline AvroValue::AvroValue(AvroValue&&) noexcept = default;
inline AvroValue& AvroValue::operator=(const AvroValue&) = default;
inline AvroValue& AvroValue::operator=(AvroValue&&) noexcept = default;
inline AvroValue::~AvroValue() = default;
inline AvroValue AvroValue::null() { return AvroValue(); }
inline AvroValue AvroValue::boolean(bool b) { return AvroValue(ValueKind::Boolean, b); }
inline AvroValue AvroValue::int_(std::int32_t i) { return AvroValue(ValueKind::Int, i); }
inline AvroValue AvroValue::long_(std::int64_t l) { return AvroValue(ValueKind::Long, l); }
inline AvroValue AvroValue::float_(float f) { return AvroValue(ValueKind::Float, f); }
inline AvroValue AvroValue::double_(double d) { return AvroValue(ValueKind::Double, d); }
inline AvroValue AvroValue::bytes(Bytes b) { return AvroValue(ValueKind::Bytes, std::move(b)); }
inline AvroValue AvroValue::string(std::string s) {
  return AvroValue(ValueKind::String, std::move(s));
}
inline AvroValue AvroValue::fixed(Bytes bytes) {
  return AvroValue(ValueKind::Fixed, std::move(bytes));
}
inline AvroValue AvroValue::enum_(std::uint32_t index, std::string symbol) {
  return AvroValue(ValueKind::Enum, EnumSymbol{index, std::move(symbol)});
}
inline AvroValue AvroValue::decimal(Bytes unscaled) {
  return AvroValue(ValueKind::Decimal, std::move(unscaled));
}
inline AvroValue AvroValue::uuid(std::string text) {
  return AvroValue(ValueKind::Uuid, std::move(text));
}
inline AvroValue AvroValue::date(std::int32_t days) { return AvroValue(ValueKind::Date, days); }
inline AvroValue AvroValue::time_millis(std::int32_t ms) {
  return AvroValue(ValueKind::TimeMillis, ms);
}
inline AvroValue AvroValue::time_micros(std::int64_t us) {
  return AvroValue(ValueKind::TimeMicros, us);
}
inline AvroValue AvroValue::timestamp_millis(std::int64_t v) {
  return AvroValue(ValueKind::TimestampMillis, v);
}
inline AvroValue AvroValue::timestamp_micros(std::int64_t v) {
  return AvroValue(ValueKind::TimestampMicros, v);
}
inline AvroValue AvroValue::local_timestamp_millis(std::int64_t v) {
  return AvroValue(ValueKind::LocalTimestampMillis, v);
}
inline AvroValue AvroValue::local_timestamp_micros(std::int64_t v) {
  return AvroValue(ValueKind::LocalTimestampMicros, v);
}
inline AvroValue AvroValue::duration(DurationParts d) { return AvroValue(ValueKind::Duration, d); }

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// The 16 bytes of a UUID text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex digits of either case),
// or nullopt when the text is not of that form.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text) noexcept;
// The lower-case text of 16 bytes.
std::string format_uuid(std::span<const std::uint8_t, 16> bytes);

}  // namespace vando::avro
