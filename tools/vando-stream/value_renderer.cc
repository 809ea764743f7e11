/*
 * Walks a decoded value and its schema in step and appends JSON to a single string. The value's
 * kind picks the form, while the schema supplies child types, the decimal scale and the record
 * name that marks a Python int. render() starts at depth zero, and render_node() calls itself for
 * union branches, array items, map values and record fields. The first error goes straight back to
 * the caller and leaves the text written so far in place.
 */
#include "value_renderer.h"

#include <fmt/format.h>

#include <iterator>
#include <span>
#include <string_view>

#include "text_forms.h"
#include "vando/error/basic_error.h"

namespace vando::stream_tool {

namespace {

using avro::AvroValue;
using avro::Schema;
using avro::SchemaKind;
using avro::ValueKind;

constexpr std::string_view kPythonIntName = "VANDO.Python.int";

std::unexpected<VANDOError> mismatch(const AvroValue& value, const Schema& schema) {
  return fail(
      BasicVANDOError::owned(fmt::format("a value of kind {} does not fit a schema of kind {}",
                                         value.kind_name(), schema.kind_name())));
}

// Whether `record` (a record definition) is the record in which Python ints are stored.
bool is_python_int(const Schema& record) {
  const auto* r = record.get_if<avro::RecordSchema>();
  // The name alone does not decide: a record of this name with other fields is printed as an
  // ordinary object. The size is tested before fields[0] is touched.
  return r != nullptr && r->name.fullname() == kPythonIntName && r->fields.size() == 1 &&
         r->fields[0].name == "bytes" && r->fields[0].type.kind() == SchemaKind::Bytes;
}

Result<void> append_integer(std::string& out, std::span<const std::uint8_t> bytes,
                            std::uint32_t scale) {
  // append_decimal refuses only input that is too long, so the message can state the limit as the
  // cause.
  if (!append_decimal(out, bytes, scale)) {
    return fail(BasicVANDOError::owned(
        fmt::format("a number of {} bytes is too long to print (the limit is {} bytes)",
                    bytes.size(), kMaxDecimalBytes)));
  }
  return {};
}

}  // namespace

Result<void> ValueRenderer::render(const AvroValue& value, std::string& out) const {
  return render_node(value, *schema_, out, 0);
}

Result<void> ValueRenderer::render_node(const AvroValue& value, const Schema& schema_or_ref,
                                        std::string& out, int depth) const {
  // Depth 128 still passes and 129 fails, which bounds the recursion on the call stack. A union
  // uses up a level too, although it adds no brackets to the text.
  if (depth > kMaxRenderDepth) {
    return fail(
        BasicVANDOError::owned(fmt::format("value nested deeper than {} levels", kMaxRenderDepth)));
  }
  // A schema node may be just a name that refers to a definition elsewhere, as in a recursive
  // record. It is resolved first because the cases below need the definition itself to reach
  // fields, items or branches.
  const Schema* found = avro::follow_ref(schema_or_ref, types_);
  if (found == nullptr) {
    return fail(BasicVANDOError::owned(
        fmt::format("undefined name '{}'", schema_or_ref.name()->fullname())));
  }
  const Schema& schema = *found;
  auto it = std::back_inserter(out);

  // Union, array, map, record and decimal need their own part of the schema and fail when it is of
  // another kind. The other cases print from the value alone.
  switch (value.kind()) {
    case ValueKind::Null:
      out += "null";
      return {};
    case ValueKind::Boolean:
      out += value.as_bool().value_or(false) ? "true" : "false";
      return {};
    case ValueKind::Int:
      fmt::format_to(it, "{}", value.as_int().value_or(0));
      return {};
    case ValueKind::Long:
      fmt::format_to(it, "{}", value.as_long().value_or(0));
      return {};
    case ValueKind::Float:
      append_json_float(out, value.as_float().value_or(0.0f));
      return {};
    case ValueKind::Double:
      append_json_double(out, value.as_double().value_or(0.0));
      return {};
    case ValueKind::Bytes:
    case ValueKind::Fixed: {
      const AvroValue::Bytes* bytes = value.as_bytes();
      if (bytes == nullptr) return mismatch(value, schema);
      // The base64 alphabet holds no character that JSON must escape, so plain quotes are enough.
      out.push_back('"');
      append_base64(out, *bytes);
      out.push_back('"');
      return {};
    }
    case ValueKind::String:
    case ValueKind::Uuid: {
      const std::string* text = value.as_string();
      if (text == nullptr) return mismatch(value, schema);
      append_json_string(out, *text);
      return {};
    }
    case ValueKind::Enum: {
      const AvroValue::EnumSymbol* symbol = value.as_enum();
      if (symbol == nullptr) return mismatch(value, schema);
      append_json_string(out, symbol->symbol);
      return {};
    }
    case ValueKind::Union: {
      const AvroValue::UnionBranch* branch = value.as_union();
      const auto* u = schema.get_if<avro::UnionSchema>();
      // The index is checked against this schema's branches before it is used below; the null
      // tests have to come first.
      if (branch == nullptr || u == nullptr || branch->index >= u->branches().size()) {
        return mismatch(value, schema);
      }
      return render_node(*branch->value, u->branches()[branch->index], out, depth + 1);
    }
    case ValueKind::Array: {
      const auto* items = value.as_array();
      const auto* a = schema.get_if<avro::ArraySchema>();
      if (items == nullptr || a == nullptr) return mismatch(value, schema);
      out.push_back('[');
      for (std::size_t i = 0; i < items->size(); ++i) {
        // The comma goes before each item except the first, so an empty array comes out as "[]".
        if (i != 0) out.push_back(',');
        VANDO_TRY(render_node((*items)[i], a->items(), out, depth + 1));
      }
      out.push_back(']');
      return {};
    }
    case ValueKind::Map: {
      const auto* entries = value.as_entries();
      const auto* m = schema.get_if<avro::MapSchema>();
      if (entries == nullptr || m == nullptr) return mismatch(value, schema);
      out.push_back('{');
      for (std::size_t i = 0; i < entries->size(); ++i) {
        if (i != 0) out.push_back(',');
        // Keys can hold any text and so are escaped. Entries keep the order in which the value
        // stores them.
        append_json_string(out, (*entries)[i].name);
        out.push_back(':');
        VANDO_TRY(render_node((*entries)[i].value, m->values(), out, depth + 1));
      }
      out.push_back('}');
      return {};
    }
    case ValueKind::Record: {
      const auto* fields = value.as_entries();
      const auto* r = schema.get_if<avro::RecordSchema>();
      // Fields are paired with the schema by position, so equal sizes are what makes r->fields[i]
      // valid in the loop below. The names printed are those held by the value.
      if (fields == nullptr || r == nullptr || fields->size() != r->fields.size()) {
        return mismatch(value, schema);
      }
      // Must come before the object form. The size check above and the one-field test in
      // is_python_int() together guarantee that element 0 exists.
      if (is_python_int(schema)) {
        const AvroValue::Bytes* bytes = (*fields)[0].value.as_bytes();
        if (bytes == nullptr) return mismatch((*fields)[0].value, r->fields[0].type);
        // Scale 0 and no quotes make this a bare JSON number: the bytes 01 00 print as 256.
        return append_integer(out, *bytes, 0);
      }
      out.push_back('{');
      for (std::size_t i = 0; i < fields->size(); ++i) {
        if (i != 0) out.push_back(',');
        append_json_string(out, (*fields)[i].name);
        out.push_back(':');
        VANDO_TRY(render_node((*fields)[i].value, r->fields[i].type, out, depth + 1));
      }
      out.push_back('}');
      return {};
    }
    case ValueKind::Decimal: {
      const AvroValue::Bytes* unscaled = value.as_bytes();
      const auto* d = schema.get_if<avro::DecimalSchema>();
      if (unscaled == nullptr || d == nullptr) return mismatch(value, schema);
      // The quotes keep the digits exact for readers that parse JSON numbers as doubles. The
      // unscaled bytes 30 39 (12345) at scale 2 print as "123.45" in quotes.
      out.push_back('"');
      VANDO_TRY(append_integer(out, *unscaled, d->scale));
      out.push_back('"');
      return {};
    }
    case ValueKind::Date: {
      out.push_back('"');
      append_date(out, value.as_int().value_or(0));
      out.push_back('"');
      return {};
    }
    case ValueKind::TimeMillis:
    case ValueKind::TimeMicros: {
      const bool millis = value.kind() == ValueKind::TimeMillis;
      // Milliseconds of a day fit in an Avro int, but microseconds reach 86,400,000,000 and need a
      // long.
      const std::int64_t count = millis ? value.as_int().value_or(0) : value.as_long().value_or(0);
      // Written to a separate string first, because only the result of the call tells whether
      // quoted text or a bare number goes to out.
      std::string text;
      if (append_time_of_day(text, count, millis ? 1000 : 1000000)) {
        append_json_string(out, text);
      } else {
        fmt::format_to(it, "{}", count);
      }
      return {};
    }
    case ValueKind::TimestampMillis:
    case ValueKind::TimestampMicros:
    case ValueKind::LocalTimestampMillis:
    case ValueKind::LocalTimestampMicros: {
      const bool millis = value.kind() == ValueKind::TimestampMillis ||
                          value.kind() == ValueKind::LocalTimestampMillis;
      // Local timestamps name no time zone, so they go without "Z". A timestamp-millis value of
      // 1500 prints as "1970-01-01T00:00:01.500Z".
      const bool utc =
          value.kind() == ValueKind::TimestampMillis || value.kind() == ValueKind::TimestampMicros;
      out.push_back('"');
      append_date_time(out, value.as_long().value_or(0), millis ? 1000 : 1000000, utc);
      out.push_back('"');
      return {};
    }
    case ValueKind::Duration: {
      const AvroValue::DurationParts* d = value.as_duration();
      if (d == nullptr) return mismatch(value, schema);
      // Doubled braces are fmt's escape for literal ones; the output looks like
      // {"months":1,"days":2,"millis":3}.
      fmt::format_to(it, R"({{"months":{},"days":{},"millis":{}}})", d->months, d->days, d->millis);
      return {};
    }
  }
  // Every case above returns, so only a kind without a case gets here. With no default label,
  // compilers can warn when an enumerator is left out.
  return mismatch(value, schema);
}

}  // namespace vando::stream_tool
