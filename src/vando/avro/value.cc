/*
 * Implements AvroValue, a kind tag beside a variant payload, with factories, accessors, equality
 * and debug text, plus UTF-8 and UUID helpers. Several kinds share one payload type, so the
 * accessors look at the payload alone, and code that must tell such kinds apart, like field,
 * operator== and debug, tests the kind as well. Containers hold further values, so equality and
 * debug recurse into them.
 */
#include "vando/avro/value.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "vando/error/error.h"

namespace vando::avro {

namespace {

// Indexed by the numeric value of ValueKind, so the order must follow the enumerators.
constexpr std::array<std::string_view, 24> kValueKindNames = {
    "Null",
    "Boolean",
    "Int",
    "Long",
    "Float",
    "Double",
    "Bytes",
    "String",
    "Fixed",
    "Enum",
    "Union",
    "Array",
    "Map",
    "Record",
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
};

void debug_bytes(std::string& out, const AvroValue::Bytes& b) {
  out.push_back('[');
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out.append(", ");
    fmt::format_to(std::back_inserter(out), "{}", b[i]);
  }
  out.push_back(']');
}

// Gives -1 for a non-digit, which parse_uuid tests for.
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view value_kind_name(ValueKind kind) noexcept {
  return kValueKindNames[static_cast<std::size_t>(kind)];
}

// Compares the values pointed to; comparing the shared pointers would make equal unions built
// separately differ. Neither pointer may be null, which union_ ensures.
bool operator==(const AvroValue::UnionBranch& a, const AvroValue::UnionBranch& b) {
  return a.index == b.index && *a.value == *b.value;
}

// Copies of a union share one inner value through the pointer; being const, it cannot be changed
// through one copy under another.
AvroValue AvroValue::union_(std::uint32_t index, AvroValue value) {
  return AvroValue(ValueKind::Union,
                   UnionBranch{index, std::make_shared<const AvroValue>(std::move(value))});
}
AvroValue AvroValue::array(std::vector<AvroValue> items) {
  return AvroValue(ValueKind::Array, std::move(items));
}
AvroValue AvroValue::map(Entries entries) { return AvroValue(ValueKind::Map, std::move(entries)); }
AvroValue AvroValue::record(Entries fields) {
  return AvroValue(ValueKind::Record, std::move(fields));
}

std::optional<bool> AvroValue::as_bool() const noexcept {
  if (const bool* b = std::get_if<bool>(&payload_)) return *b;
  return std::nullopt;
}
// Answers by payload, without converting: Date(3) gives 3, Long(3) gives nullopt.
std::optional<std::int32_t> AvroValue::as_int() const noexcept {
  if (const std::int32_t* i = std::get_if<std::int32_t>(&payload_)) return *i;
  return std::nullopt;
}
std::optional<std::int64_t> AvroValue::as_long() const noexcept {
  if (const std::int64_t* l = std::get_if<std::int64_t>(&payload_)) return *l;
  return std::nullopt;
}
std::optional<float> AvroValue::as_float() const noexcept {
  if (const float* f = std::get_if<float>(&payload_)) return *f;
  return std::nullopt;
}
std::optional<double> AvroValue::as_double() const noexcept {
  if (const double* d = std::get_if<double>(&payload_)) return *d;
  return std::nullopt;
}
// Non-null for Bytes, Fixed and Decimal alike. The pointer refers into this value and lasts no
// longer than its payload.
const AvroValue::Bytes* AvroValue::as_bytes() const noexcept {
  return std::get_if<Bytes>(&payload_);
}
const std::string* AvroValue::as_string() const noexcept {
  return std::get_if<std::string>(&payload_);
}
const AvroValue::EnumSymbol* AvroValue::as_enum() const noexcept {
  return std::get_if<EnumSymbol>(&payload_);
}
const AvroValue::UnionBranch* AvroValue::as_union() const noexcept {
  return std::get_if<UnionBranch>(&payload_);
}
const std::vector<AvroValue>* AvroValue::as_array() const noexcept {
  return std::get_if<std::vector<AvroValue>>(&payload_);
}
// Non-null for Map and Record alike.
const AvroValue::Entries* AvroValue::as_entries() const noexcept {
  return std::get_if<Entries>(&payload_);
}
const AvroValue::DurationParts* AvroValue::as_duration() const noexcept {
  return std::get_if<DurationParts>(&payload_);
}

// Null both for a value that is not a record and for an absent name; of repeated names the first
// wins.
const AvroValue* AvroValue::field(std::string_view name) const noexcept {
  if (kind_ != ValueKind::Record) return nullptr;
  for (const Entry& e : std::get<Entries>(payload_)) {
    if (e.name == name) return &e.value;
  }
  return nullptr;
}

// Kinds are compared first, so Int(5) and Date(5) differ, and std::get on b then finds the same
// alternative as in a. Floats compare by bits: a NaN equals one with the same bits, while 0.0 and
// -0.0 differ.
bool operator==(const AvroValue& a, const AvroValue& b) {
  if (a.kind_ != b.kind_) return false;
  if (const float* f = std::get_if<float>(&a.payload_)) {
    return std::bit_cast<std::uint32_t>(*f) ==
           std::bit_cast<std::uint32_t>(std::get<float>(b.payload_));
  }
  if (const double* d = std::get_if<double>(&a.payload_)) {
    return std::bit_cast<std::uint64_t>(*d) ==
           std::bit_cast<std::uint64_t>(std::get<double>(b.payload_));
  }
  return a.payload_ == b.payload_;
}

void AvroValue::debug(std::string& out) const {
  auto it = std::back_inserter(out);
  out.append(kind_name());
  switch (kind_) {
    case ValueKind::Null:
      return;
    case ValueKind::Boolean:
      out.append(*as_bool() ? "(true)" : "(false)");
      return;
    case ValueKind::Int:
    case ValueKind::Date:
    case ValueKind::TimeMillis:
      fmt::format_to(it, "({})", *as_int());
      return;
    case ValueKind::Long:
    case ValueKind::TimeMicros:
    case ValueKind::TimestampMillis:
    case ValueKind::TimestampMicros:
    case ValueKind::LocalTimestampMillis:
    case ValueKind::LocalTimestampMicros:
      fmt::format_to(it, "({})", *as_long());
      return;
    case ValueKind::Float:
      fmt::format_to(it, "({})", *as_float());
      return;
    case ValueKind::Double:
      fmt::format_to(it, "({})", *as_double());
      return;
    case ValueKind::Bytes:
    case ValueKind::Fixed:
    case ValueKind::Decimal:
      out.push_back('(');
      debug_bytes(out, *as_bytes());
      out.push_back(')');
      return;
    case ValueKind::String:
    case ValueKind::Uuid:
      out.push_back('(');
      debug_quoted(out, *as_string());
      out.push_back(')');
      return;
    case ValueKind::Enum:
      fmt::format_to(it, "({}, ", as_enum()->index);
      debug_quoted(out, as_enum()->symbol);
      out.push_back(')');
      return;
    case ValueKind::Union:
      fmt::format_to(it, "({}, ", as_union()->index);
      as_union()->value->debug(out);
      out.push_back(')');
      return;
    case ValueKind::Array: {
      out.append(" [");
      bool first = true;
      for (const AvroValue& v : *as_array()) {
        if (!first) out.append(", ");
        first = false;
        v.debug(out);
      }
      out.push_back(']');
      return;
    }
    case ValueKind::Map:
    case ValueKind::Record: {
      out.append(" {");
      bool first = true;
      for (const Entry& e : *as_entries()) {
        out.append(first ? " " : ", ");
        first = false;
        // Map keys can be arbitrary text and are quoted; record field names are written bare.
        if (kind_ == ValueKind::Map) {
          debug_quoted(out, e.name);
        } else {
          out.append(e.name);
        }
        out.append(": ");
        e.value.debug(out);
      }
      // An empty map prints as Map {}, while a filled container gets inner spaces, as in Record {
      // a: Int(1) }.
      out.append(first ? "}" : " }");
      return;
    }
    case ValueKind::Duration: {
      const DurationParts& d = *as_duration();
      fmt::format_to(it, " {{ months: {}, days: {}, millis: {} }}", d.months, d.days, d.millis);
      return;
    }
  }
}

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // C0 and C1 are left out because they could only start over-long forms of ASCII; bytes 80 to
    // BF cannot lead, and F5 upward would pass 10FFFF. All of these fall to the final else.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // i is below n here, so the subtraction cannot wrap.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 2, 82, 20AC in hex.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Catches what the lead byte ranges let through: over-long forms such as E0 80 80, surrogates
    // such as ED A0 80 (D800), and values past 10FFFF such as F4 90 80 80.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    // The groups of 8, 4, 4, 4 and 12 digits all have even length, so the pairwise steps land
    // exactly on these hyphen positions and i + 1 stays below 36.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_digit(text[i]);
    int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The digits c and 3 give 12 * 16 + 3 = 195. The 32 digits fill the 16 bytes exactly.
    out[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string format_uuid(std::span<const std::uint8_t, 16> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the layout parse_uuid expects, so parsing the
    // result returns the same bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace vando::avro
