/*
 * Converts between Avro values and their JSON encoding, with a JsonValue tree as the middle step
 * in both directions. Reading parses text into the tree and hands it to the shared json_to_value
 * conversion in its Encoding form. Writing first shapes the value by the schema, then walks value
 * and schema together in Writer to build the tree, and finally serialises it. Both directions
 * collect the schema's named types first so that references can be resolved.
 */
#include "vando/avro/json_encoding.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vando/avro/byte_string.h"
#include "vando/avro/integer_kinds.h"
#include "vando/avro/json_to_value.h"
#include "vando/avro/named_types.h"
#include "vando/avro/validate.h"
#include "vando/avro/value_error.h"
#include "vando/format/binary_format.h"

namespace vando::avro {
namespace {

using Bytes = AvroValue::Bytes;

// JSON numbers have no form for NaN or the infinities, so these three become strings. NaN is
// tested first, and the sign then picks between the two infinity texts.
JsonValue floating_to_json(double d) {
  if (std::isnan(d)) return JsonValue::string(std::string(kJsonNaN));
  if (std::isinf(d)) {
    return JsonValue::string(std::string(d > 0 ? kJsonInfinity : kJsonMinusInfinity));
  }
  return JsonValue::number(d);
}

// ---------------------------------------------------------------------------------------------
// value -> JSON (the value is already shaped by its schema)

class Writer {
 public:
  explicit Writer(const NamedTypes& types) : types_(types) {}

  // Recurses over value and schema in step, and the schema decides the JSON form. Each array item,
  // map value, record field or union branch adds one level; a value nested beyond kMaxValueDepth
  // gets the same error as a value of the wrong kind.
  Result<JsonValue> write(const AvroValue& v, const Schema& schema, int depth) {
    if (depth > kMaxValueDepth) return unexpected(schema, v);
    switch (stored_as(schema.kind())) {
      case SchemaKind::Ref: {
        const Schema* def = follow_ref(schema, types_);
        if (def == nullptr) return unexpected(schema, v);
        // Following a reference keeps the depth, since it goes no deeper into the value. A
        // recursive type is still bounded, because its nested values pass through cases that add a
        // level.
        return write(v, *def, depth);
      }
      case SchemaKind::Null:
        return JsonValue::null();
      case SchemaKind::Boolean:
        if (auto b = v.as_bool()) return JsonValue::boolean(*b);
        return unexpected(schema, v);
      case SchemaKind::Int:
      case SchemaKind::Long:
        // Both widths end up as a 64-bit JSON integer, so a date and a timestamp are written as
        // plain numbers.
        if (auto i = v.as_int()) return JsonValue::integer(std::int64_t{*i});
        if (auto l = v.as_long()) return JsonValue::integer(*l);
        return unexpected(schema, v);
      case SchemaKind::Float:
      case SchemaKind::Double:
        if (auto f = v.as_float()) return floating_to_json(*f);
        if (auto d = v.as_double()) return floating_to_json(*d);
        // Integers are accepted here too and converted to double; a long beyond 2^53 in magnitude
        // may be rounded.
        if (auto i = v.as_int()) return floating_to_json(*i);
        if (auto l = v.as_long()) return floating_to_json(static_cast<double>(*l));
        return unexpected(schema, v);
      case SchemaKind::String:
      case SchemaKind::Uuid:
        // A uuid on a fixed follows the rule for fixed: its text is parsed to bytes, and the
        // string holds those bytes as code points. A uuid on a string falls through to the plain
        // text below.
        if (schema.kind() == SchemaKind::Uuid && schema.fixed() != nullptr) {
          if (const std::string* s = v.as_string()) {
            auto bytes = parse_uuid(*s);
            if (!bytes) return unexpected(schema, v);
            return JsonValue::string(bytes_to_code_points(*bytes));
          }
          if (const Bytes* b = v.as_bytes()) return JsonValue::string(bytes_to_code_points(*b));
          return unexpected(schema, v);
        }
        if (const std::string* s = v.as_string()) return JsonValue::string(*s);
        return unexpected(schema, v);
      case SchemaKind::Bytes:
      case SchemaKind::Fixed:
      case SchemaKind::Decimal:
        if (const Bytes* b = v.as_bytes()) return JsonValue::string(bytes_to_code_points(*b));
        return unexpected(schema, v);
      case SchemaKind::Duration: {
        if (const AvroValue::DurationParts* d = v.as_duration()) {
          Bytes b;
          // Builds the 12 bytes of the fixed: months, days, then millis, each with its low byte
          // first. One month alone gives 01 00 00 00 followed by eight zero bytes.
          for (std::uint32_t n : {d->months, d->days, d->millis}) {
            for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
          }
          return JsonValue::string(bytes_to_code_points(b));
        }
        if (const Bytes* b = v.as_bytes()) return JsonValue::string(bytes_to_code_points(*b));
        return unexpected(schema, v);
      }
      case SchemaKind::Enum:
        // The JSON form carries the symbol, not the index that the binary encoding uses.
        if (const AvroValue::EnumSymbol* e = v.as_enum()) return JsonValue::string(e->symbol);
        if (const std::string* s = v.as_string()) return JsonValue::string(*s);
        return unexpected(schema, v);
      case SchemaKind::Array: {
        const std::vector<AvroValue>* items = v.as_array();
        if (items == nullptr) return unexpected(schema, v);
        const Schema& item_schema = schema.get_if<ArraySchema>()->items();
        JsonValue::Array out;
        out.reserve(items->size());
        for (const AvroValue& item : *items) {
          out.push_back(VANDO_TRY(write(item, item_schema, depth + 1)));
        }
        return JsonValue::array(std::move(out));
      }
      case SchemaKind::Map: {
        const AvroValue::Entries* entries = v.as_entries();
        // Records hold entries as well, so a non-null pointer alone would not prove that this is a
        // map.
        if (entries == nullptr || v.kind() != ValueKind::Map) return unexpected(schema, v);
        const Schema& values = schema.get_if<MapSchema>()->values();
        JsonValue::Object out;
        out.reserve(entries->size());
        for (const AvroValue::Entry& e : *entries) {
          out.push_back({e.name, VANDO_TRY(write(e.value, values, depth + 1))});
        }
        return JsonValue::object(std::move(out));
      }
      case SchemaKind::Record: {
        if (v.kind() != ValueKind::Record) return unexpected(schema, v);
        JsonValue::Object out;
        // Walks the schema's fields and looks each one up by name, so the members come out in
        // schema order whatever the order in the value. A field the value lacks is an error.
        for (const RecordField& f : schema.get_if<RecordSchema>()->fields) {
          const AvroValue* fv = v.field(f.name);
          if (fv == nullptr) return unexpected(schema, v);
          out.push_back({f.name, VANDO_TRY(write(*fv, f.type, depth + 1))});
        }
        return JsonValue::object(std::move(out));
      }
      case SchemaKind::Union: {
        const AvroValue::UnionBranch* u = v.as_union();
        const auto& branches = schema.get_if<UnionSchema>()->branches();
        // The index comes from the value, so it is checked before it is used to pick a branch.
        if (u == nullptr || u->index >= branches.size()) return unexpected(schema, v);
        const Schema& branch = branches[u->index];
        // A null branch is a bare null. Every other branch is wrapped in an object with one
        // member, whose key names the branch so that a reader can tell which one was meant.
        if (branch.kind() == SchemaKind::Null) return JsonValue::null();
        JsonValue inner = VANDO_TRY(write(*u->value, branch, depth + 1));
        JsonValue::Object out;
        out.push_back({std::string(json_branch_key(branch)), std::move(inner)});
        return JsonValue::object(std::move(out));
      }
      default:  // the logical types on int and long: stored_as gave Int or Long
        break;
    }
    return unexpected(schema, v);
  }

 private:
  // Only reachable with a value the shaping step let through in another form than expected.
  static std::unexpected<VANDOError> unexpected(const Schema& schema, const AvroValue& v) {
    return fail(ValueError(ValueError::Kind::Mismatch,
                           fmt::format("cannot write {} value as {} in the JSON encoding",
                                       describe_value_kind(v.kind()), describe_schema(schema))));
  }

  // Held by reference: the NamedTypes passed in must outlive the writer.
  const NamedTypes& types_;
};

}  // namespace

Result<AvroValue> value_from_avro_json(const JsonValue& json, const Schema& schema) {
  NamedTypes types = collect_named_types(schema);
  Result<AvroValue, JsonMismatch> value = json_to_value(json, schema, types, JsonForm::Encoding);
  if (!value) {
    const JsonMismatch& m = value.error();
    // The location is added only when the mismatch has a path. With path x and reason r the text
    // reads: JSON datum does not match schema at 'x': r.
    std::string at = m.path.empty() ? std::string() : fmt::format(" at '{}'", printable(m.path));
    return fail(ValueError(ValueError::Kind::Mismatch,
                           fmt::format("JSON datum does not match schema{}: {}", at, m.reason)));
  }
  return std::move(*value);
}

Result<AvroValue> read_avro_json(std::string_view text, const Schema& schema) {
  // A view over the caller's text, not a copy, so the text has to stay alive until parsing is
  // done.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  JsonValue json = VANDO_TRY(format::JsonBinaryFormat{}.with_deserialiser(
      bytes, [](serde::Deserializer& d) { return read_json_value(d); }));
  return value_from_avro_json(json, schema);
}

Result<JsonValue> value_to_avro_json(const AvroValue& value, const Schema& schema) {
  // Shaping comes first because Writer does no promotion, defaulting or branch matching; for
  // instance, it accepts only a Union value for a union schema.
  AvroValue shaped = VANDO_TRY(resolve_for_schema(value, schema));
  NamedTypes types = collect_named_types(schema);
  Writer writer(types);
  return writer.write(shaped, schema, 0);
}

// Either step can fail: the first when the value does not fit the schema, the second in the
// serialiser. Both errors are passed on unchanged.
Result<std::string> write_avro_json(const AvroValue& value, const Schema& schema) {
  JsonValue json = VANDO_TRY(value_to_avro_json(value, schema));
  format::Bytes bytes = VANDO_TRY(format::JsonBinaryFormat{}.serialise(json));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace vando::avro
