#include "vando/avro/encode.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "vando/avro/named_types.h"
#include "vando/avro/validate.h"
#include "vando/avro/value_error.h"

namespace vando::avro {

namespace {

template <class T>
void append_le(std::vector<std::uint8_t>& out, T bits) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
}

void append_bytes(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
  append_long(out, static_cast<std::int64_t>(size));
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

// Writes a value already shaped by resolve_for_schema. A value of another shape is a fault of
// the caller and reported, not trusted.
struct Writer {
  const NamedTypes& types;
  std::vector<std::uint8_t>& out;

  std::unexpected<VANDOError> unshaped(const Schema& s, const AvroValue& v) const {
    return fail(ValueError(ValueError::Kind::Mismatch,
                           fmt::format("value does not match schema: expected {}, found {}",
                                       describe_schema(s), describe_value_kind(v.kind()))));
  }

  Result<void> write(const AvroValue& v, const Schema& s) {
    switch (s.kind()) {
      case SchemaKind::Null:
        if (v.kind() != ValueKind::Null) break;
        return {};
      case SchemaKind::Boolean:
        if (!v.as_bool()) break;
        out.push_back(*v.as_bool() ? 1 : 0);
        return {};
      case SchemaKind::Int:
      case SchemaKind::Date:
      case SchemaKind::TimeMillis:
        if (!v.as_int()) break;
        append_long(out, *v.as_int());
        return {};
      case SchemaKind::Long:
      case SchemaKind::TimeMicros:
      case SchemaKind::TimestampMillis:
      case SchemaKind::TimestampMicros:
      case SchemaKind::LocalTimestampMillis:
      case SchemaKind::LocalTimestampMicros:
        if (!v.as_long()) break;
        append_long(out, *v.as_long());
        return {};
      case SchemaKind::Float:
        if (!v.as_float()) break;
        append_le(out, std::bit_cast<std::uint32_t>(*v.as_float()));
        return {};
      case SchemaKind::Double:
        if (!v.as_double()) break;
        append_le(out, std::bit_cast<std::uint64_t>(*v.as_double()));
        return {};
      case SchemaKind::Bytes:
        if (!v.as_bytes()) break;
        append_bytes(out, v.as_bytes()->data(), v.as_bytes()->size());
        return {};
      case SchemaKind::String:
        if (!v.as_string()) break;
        append_bytes(out, v.as_string()->data(), v.as_string()->size());
        return {};
      case SchemaKind::Fixed:
      case SchemaKind::Decimal: {
        const AvroValue::Bytes* b = v.as_bytes();
        if (!b) break;
        if (const FixedSchema* f = s.fixed()) {
          if (b->size() != f->size) break;
          out.insert(out.end(), b->begin(), b->end());
        } else {
          append_bytes(out, b->data(), b->size());
        }
        return {};
      }
      case SchemaKind::Uuid: {
        const std::string* text = v.as_string();
        if (!text) break;
        if (s.fixed()) {
          auto bytes = parse_uuid(*text);
          if (!bytes) break;
          out.insert(out.end(), bytes->begin(), bytes->end());
        } else {
          append_bytes(out, text->data(), text->size());
        }
        return {};
      }
      case SchemaKind::Duration: {
        const AvroValue::DurationParts* d = v.as_duration();
        if (!d) break;
        append_le(out, d->months);
        append_le(out, d->days);
        append_le(out, d->millis);
        return {};
      }
      case SchemaKind::Enum:
        if (!v.as_enum()) break;
        append_long(out, v.as_enum()->index);
        return {};
      case SchemaKind::Array: {
        const std::vector<AvroValue>* items = v.as_array();
        if (!items) break;
        if (!items->empty()) {
          append_long(out, static_cast<std::int64_t>(items->size()));
          for (const AvroValue& item : *items) {
            VANDO_TRY(write(item, s.get_if<ArraySchema>()->items()));
          }
        }
        out.push_back(0);
        return {};
      }
      case SchemaKind::Map: {
        if (v.kind() != ValueKind::Map) break;
        const AvroValue::Entries& entries = *v.as_entries();
        if (!entries.empty()) {
          append_long(out, static_cast<std::int64_t>(entries.size()));
          for (const AvroValue::Entry& e : entries) {
            append_bytes(out, e.name.data(), e.name.size());
            VANDO_TRY(write(e.value, s.get_if<MapSchema>()->values()));
          }
        }
        out.push_back(0);
        return {};
      }
      case SchemaKind::Union: {
        const AvroValue::UnionBranch* u = v.as_union();
        const auto& branches = s.get_if<UnionSchema>()->branches();
        if (!u || u->index >= branches.size()) break;
        append_long(out, u->index);
        return write(*u->value, branches[u->index]);
      }
      case SchemaKind::Record: {
        if (v.kind() != ValueKind::Record) break;
        const auto& fields = s.get_if<RecordSchema>()->fields;
        const AvroValue::Entries& given = *v.as_entries();
        if (given.size() != fields.size()) break;
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (given[i].name != fields[i].name) return unshaped(s, v);
          VANDO_TRY(write(given[i].value, fields[i].type));
        }
        return {};
      }
      case SchemaKind::Ref: {
        const Schema* def = follow_ref(s, types);
        if (!def) break;
        return write(v, *def);
      }
    }
    return unshaped(s, v);
  }
};

}  // namespace

void append_long(std::vector<std::uint8_t>& out, std::int64_t n) {
  auto z = (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
  while (z >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(z | 0x80));
    z >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(z));
}

Result<void> encode_to(const AvroValue& value, const Schema& schema,
                       std::vector<std::uint8_t>& out) {
  AvroValue shaped = VANDO_TRY(resolve_for_schema(value, schema));
  NamedTypes types = collect_named_types(schema);
  Writer w{types, out};
  return w.write(shaped, schema);
}

Result<std::vector<std::uint8_t>> encode(const AvroValue& value, const Schema& schema) {
  std::vector<std::uint8_t> out;
  VANDO_TRY(encode_to(value, schema, out));
  return out;
}

}  // namespace vando::avro
