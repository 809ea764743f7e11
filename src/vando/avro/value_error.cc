/*
 * Builds the texts of Avro value errors: the debug form of the error itself, and the wording for
 * schemas, values and quoted input that can go into a message. Schemas and values share one
 * lower-case vocabulary, so that the two can stand side by side in a line. describe_schema and
 * branch_name call each other, the latter giving the shorter form used inside a union. No state is
 * kept between calls.
 */
#include "vando/avro/value_error.h"

#include <fmt/format.h>

#include <iterator>

namespace vando::avro {

std::string_view value_error_kind_name(ValueError::Kind kind) noexcept {
  switch (kind) {
    case ValueError::Kind::Mismatch:
      return "Mismatch";
    case ValueError::Kind::InvalidDatum:
      return "InvalidDatum";
    case ValueError::Kind::Resolution:
      return "Resolution";
    case ValueError::Kind::SingleObject:
      return "SingleObject";
    case ValueError::Kind::Codec:
      return "Codec";
  }
  // Reached only when `kind` holds a number outside the enumerators. The switch has no default, so
  // a compiler can warn when a new enumerator lacks a case.
  return "Mismatch";
}

void ValueError::debug(std::string& out) const {
  out.append("ValueError { kind: ");
  out.append(value_error_kind_name(kind_));
  out.append(", message: ");
  debug_quoted(out, message_);
  out.append(" }");
}

}  // namespace vando::avro

namespace vando::avro {

namespace {

// A named branch is written as its bare full name, without kind word or quotes: a union of null
// and record x.R reads "union [null, x.R]".
std::string branch_name(const Schema& s) {
  if (const Name* n = s.name()) return n->fullname();
  if (s.kind() == SchemaKind::Array || s.kind() == SchemaKind::Map) {
    return std::string(s.avro_type());
  }
  return describe_schema(s);
}

}  // namespace

std::string describe_schema(const Schema& schema) {
  switch (schema.kind()) {
    // These four cases dereference name() untested, so they rely on such a schema carrying a name.
    case SchemaKind::Record:
      return "record '" + schema.name()->fullname() + "'";
    case SchemaKind::Enum:
      return "enum '" + schema.name()->fullname() + "'";
    case SchemaKind::Fixed:
      return "fixed '" + schema.name()->fullname() + "'";
    case SchemaKind::Ref:
      return "'" + schema.name()->fullname() + "'";
    case SchemaKind::Union: {
      std::string out = "union [";
      bool first = true;
      for (const Schema& b : schema.get_if<UnionSchema>()->branches()) {
        if (!first) out.append(", ");
        first = false;
        out.append(branch_name(b));
      }
      out.push_back(']');
      return out;
    }
    default:
      break;
  }
  // The logical name wins over the underlying type, so a timestamp-millis schema is not reported
  // as long. An empty logical name marks a plain type.
  std::string_view logical = logical_type_name(schema.kind());
  return std::string(logical.empty() ? schema.avro_type() : logical);
}

std::string_view describe_value_kind(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::Null:
      return "null";
    case ValueKind::Boolean:
      return "boolean";
    case ValueKind::Int:
      return "int";
    case ValueKind::Long:
      return "long";
    case ValueKind::Float:
      return "float";
    case ValueKind::Double:
      return "double";
    case ValueKind::Bytes:
      return "bytes";
    case ValueKind::String:
      return "string";
    case ValueKind::Fixed:
      return "fixed";
    case ValueKind::Enum:
      return "enum";
    case ValueKind::Union:
      return "union";
    case ValueKind::Array:
      return "array";
    case ValueKind::Map:
      return "map";
    case ValueKind::Record:
      return "record";
    case ValueKind::Decimal:
      return "decimal";
    case ValueKind::Uuid:
      return "uuid";
    case ValueKind::Date:
      return "date";
    case ValueKind::TimeMillis:
      return "time-millis";
    case ValueKind::TimeMicros:
      return "time-micros";
    case ValueKind::TimestampMillis:
      return "timestamp-millis";
    case ValueKind::TimestampMicros:
      return "timestamp-micros";
    case ValueKind::LocalTimestampMillis:
      return "local-timestamp-millis";
    case ValueKind::LocalTimestampMicros:
      return "local-timestamp-micros";
    case ValueKind::Duration:
      return "duration";
  }
  return "null";
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Plain char may be signed: without the cast a UTF-8 byte such as 0xC3 could be negative, pass
    // the < 0x20 test and be escaped. Bytes from 0x80 up are copied unchanged.
    const auto b = static_cast<unsigned char>(c);
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (b < 0x20 || b == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace vando::avro
