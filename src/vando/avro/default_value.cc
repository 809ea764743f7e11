#include "vando/avro/default_value.h"

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "vando/avro/parser.h"
#include "vando/avro/value_error.h"

namespace vando::avro {

namespace {

std::unexpected<VANDOError> invalid(const JsonValue& json, std::string_view expected) {
  return fail(ValueError(ValueError::Kind::Mismatch,
                         fmt::format("invalid default: expected {}, found {}", expected,
                                     json.description())));
}

// The bytes of a JSON string of code points 0-255.
std::optional<AvroValue::Bytes> byte_string(const JsonValue& json) {
  const std::string* s = json.as_string();
  if (!s) return std::nullopt;
  AvroValue::Bytes out;
  out.reserve(s->size());
  for (std::size_t i = 0; i < s->size();) {
    auto b = static_cast<unsigned char>((*s)[i]);
    if (b < 0x80) {
      out.push_back(b);
      i += 1;
    } else if ((b == 0xC2 || b == 0xC3) && i + 1 < s->size() &&
               (static_cast<unsigned char>((*s)[i + 1]) & 0xC0) == 0x80) {
      const auto next = static_cast<unsigned char>((*s)[i + 1]);
      out.push_back(static_cast<std::uint8_t>(((b & 0x03) << 6) | (next & 0x3F)));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

Result<AvroValue> convert(const JsonValue& json, const Schema& schema, const NamedTypes& types,
                          int depth) {
  if (depth > kMaxSchemaDepth) {
    return fail(ValueError(ValueError::Kind::Mismatch, "invalid default: nested too deeply"));
  }
  switch (schema.kind()) {
    case SchemaKind::Null:
      if (json.is_null()) return AvroValue::null();
      return invalid(json, "null");
    case SchemaKind::Boolean:
      if (auto b = json.as_bool()) return AvroValue::boolean(*b);
      return invalid(json, "a boolean");
    case SchemaKind::Int:
    case SchemaKind::Date:
    case SchemaKind::TimeMillis: {
      auto i = json.as_int();
      if (!i || *i < std::numeric_limits<std::int32_t>::min() ||
          *i > std::numeric_limits<std::int32_t>::max()) {
        return invalid(json, "an int");
      }
      auto v = static_cast<std::int32_t>(*i);
      if (schema.kind() == SchemaKind::Date) return AvroValue::date(v);
      if (schema.kind() == SchemaKind::TimeMillis) return AvroValue::time_millis(v);
      return AvroValue::int_(v);
    }
    case SchemaKind::Long:
    case SchemaKind::TimeMicros:
    case SchemaKind::TimestampMillis:
    case SchemaKind::TimestampMicros:
    case SchemaKind::LocalTimestampMillis:
    case SchemaKind::LocalTimestampMicros: {
      auto l = json.as_int();
      if (!l) return invalid(json, "a long");
      switch (schema.kind()) {
        case SchemaKind::TimeMicros: return AvroValue::time_micros(*l);
        case SchemaKind::TimestampMillis: return AvroValue::timestamp_millis(*l);
        case SchemaKind::TimestampMicros: return AvroValue::timestamp_micros(*l);
        case SchemaKind::LocalTimestampMillis: return AvroValue::local_timestamp_millis(*l);
        case SchemaKind::LocalTimestampMicros: return AvroValue::local_timestamp_micros(*l);
        default: return AvroValue::long_(*l);
      }
    }
    case SchemaKind::Float:
      if (auto d = json.as_number()) return AvroValue::float_(static_cast<float>(*d));
      return invalid(json, "a number");
    case SchemaKind::Double:
      if (auto d = json.as_number()) return AvroValue::double_(*d);
      return invalid(json, "a number");
    case SchemaKind::String:
      if (const std::string* s = json.as_string()) return AvroValue::string(*s);
      return invalid(json, "a string");
    case SchemaKind::Bytes:
      if (auto b = byte_string(json)) return AvroValue::bytes(std::move(*b));
      return invalid(json, "a string of code points 0-255");
    case SchemaKind::Fixed:
    case SchemaKind::Decimal:
    case SchemaKind::Duration:
    case SchemaKind::Uuid: {
      const FixedSchema* f = schema.fixed();
      if (schema.kind() == SchemaKind::Uuid && !f) {
        const std::string* s = json.as_string();
        if (s && parse_uuid(*s)) return AvroValue::uuid(*s);
        return invalid(json, "a uuid string");
      }
      auto b = byte_string(json);
      if (!b || (f && b->size() != f->size)) {
        return invalid(json, f ? fmt::format("a string of {} code points 0-255", f->size)
                               : std::string("a string of code points 0-255"));
      }
      switch (schema.kind()) {
        case SchemaKind::Decimal: return AvroValue::decimal(std::move(*b));
        case SchemaKind::Uuid:
          return AvroValue::uuid(format_uuid(std::span<const std::uint8_t, 16>(b->data(), 16)));
        case SchemaKind::Duration: {
          auto le = [&](std::size_t at) {
            return static_cast<std::uint32_t>((*b)[at]) |
                   (static_cast<std::uint32_t>((*b)[at + 1]) << 8) |
                   (static_cast<std::uint32_t>((*b)[at + 2]) << 16) |
                   (static_cast<std::uint32_t>((*b)[at + 3]) << 24);
          };
          return AvroValue::duration({le(0), le(4), le(8)});
        }
        default: return AvroValue::fixed(std::move(*b));
      }
    }
    case SchemaKind::Enum: {
      const EnumSchema& e = *schema.get_if<EnumSchema>();
      if (const std::string* s = json.as_string()) {
        for (std::size_t i = 0; i < e.symbols.size(); ++i) {
          if (e.symbols[i] == *s) return AvroValue::enum_(static_cast<std::uint32_t>(i), *s);
        }
      }
      return invalid(json, fmt::format("a symbol of enum '{}'", e.name.fullname()));
    }
    case SchemaKind::Array: {
      const JsonValue::Array* a = json.as_array();
      if (!a) return invalid(json, "an array");
      std::vector<AvroValue> items;
      items.reserve(a->size());
      for (const JsonValue& e : *a) {
        items.push_back(
            VANDO_TRY(convert(e, schema.get_if<ArraySchema>()->items(), types, depth + 1)));
      }
      return AvroValue::array(std::move(items));
    }
    case SchemaKind::Map: {
      const JsonValue::Object* o = json.as_object();
      if (!o) return invalid(json, "an object");
      AvroValue::Entries entries;
      entries.reserve(o->size());
      for (const JsonValue::Member& m : *o) {
        entries.push_back(
            {m.key, VANDO_TRY(convert(m.value, schema.get_if<MapSchema>()->values(), types,
                                      depth + 1))});
      }
      return AvroValue::map(std::move(entries));
    }
    case SchemaKind::Union: {
      const auto& branches = schema.get_if<UnionSchema>()->branches();
      if (branches.empty()) return invalid(json, "a value of an empty union");
      return AvroValue::union_(0, VANDO_TRY(convert(json, branches.front(), types, depth + 1)));
    }
    case SchemaKind::Record: {
      const RecordSchema& r = *schema.get_if<RecordSchema>();
      if (!json.as_object()) return invalid(json, "an object");
      AvroValue::Entries fields;
      fields.reserve(r.fields.size());
      for (const RecordField& f : r.fields) {
        const JsonValue* fv = json.find(f.name);
        if (!fv) fv = f.default_value ? &*f.default_value : nullptr;
        if (!fv) {
          return fail(ValueError(ValueError::Kind::Mismatch,
                                 fmt::format("invalid default: missing field '{}' of record '{}'",
                                             f.name, r.name.fullname())));
        }
        fields.push_back({f.name, VANDO_TRY(convert(*fv, f.type, types, depth + 1))});
      }
      return AvroValue::record(std::move(fields));
    }
    case SchemaKind::Ref: {
      const Schema* def = follow_ref(schema, types);
      if (!def) {
        return fail(ValueError(ValueError::Kind::Mismatch,
                               fmt::format("undefined name '{}'", schema.name()->fullname())));
      }
      return convert(json, *def, types, depth + 1);
    }
  }
  return invalid(json, describe_schema(schema));
}

}  // namespace

Result<AvroValue> value_from_default(const JsonValue& json, const Schema& schema,
                                     const NamedTypes& types) {
  return convert(json, schema, types, 0);
}

}  // namespace vando::avro
