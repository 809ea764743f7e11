#include "vando/avro/encode.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <optional>

#include "vando/avro/integer_kinds.h"
#include "vando/avro/named_types.h"
#include "vando/avro/validate.h"
#include "vando/avro/value_error.h"

namespace vando::avro {

namespace {

template <class T>
void append_le(std::vector<std::uint8_t>& out, T bits) {
  if constexpr (std::endian::native == std::endian::little) {
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &bits, sizeof(T));
  } else {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
  }
}

void append_bytes(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
  append_long(out, static_cast<std::int64_t>(size));
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

// Writes a value that is already in the shape resolve_for_schema would give it, without making
// that shaped copy. It answers false ("declined") as soon as the value needs any shaping (a
// promotion, a reordered or defaulted record field, a plain value for a union, a short decimal,
// ...) or fails a check; the caller then drops what was written and takes the checked path,
// which gives the same bytes or the same error. Every value it accepts is one the check returns
// unchanged (or as an equal value of the same encoding), so the bytes are those of the checked
// path.
struct DirectWriter {
  LazyNamedTypes& types;
  std::vector<std::uint8_t>& out;

  bool write(const AvroValue& v, const Schema& s, int depth) {
    if (depth > kMaxValueDepth) return false;
    const ValueKind k = v.kind();
    switch (stored_as(s.kind())) {
      case SchemaKind::Null:
        return k == ValueKind::Null;
      case SchemaKind::Boolean:
        if (k != ValueKind::Boolean) return false;
        out.push_back(*v.as_bool() ? 1 : 0);
        return true;
      case SchemaKind::Int:
        // A plain int, or a value of the same logical type.
        if (k != ValueKind::Int && k != integer_kind(s.kind())->value_kind) return false;
        append_long(out, *v.as_int());
        return true;
      case SchemaKind::Long:
        // A plain long, or a value of the same logical type (a timestamp in millis is not one
        // in micros).
        if (k != ValueKind::Long && k != integer_kind(s.kind())->value_kind) return false;
        append_long(out, *v.as_long());
        return true;
      case SchemaKind::Float:
        if (k != ValueKind::Float) return false;
        append_le(out, std::bit_cast<std::uint32_t>(*v.as_float()));
        return true;
      case SchemaKind::Double:
        if (k != ValueKind::Double) return false;
        append_le(out, std::bit_cast<std::uint64_t>(*v.as_double()));
        return true;
      case SchemaKind::Bytes:
        if (k != ValueKind::Bytes) return false;
        append_bytes(out, v.as_bytes()->data(), v.as_bytes()->size());
        return true;
      case SchemaKind::String:
        if (k != ValueKind::String || !is_valid_utf8(*v.as_string())) return false;
        append_bytes(out, v.as_string()->data(), v.as_string()->size());
        return true;
      case SchemaKind::Fixed:
        if ((k != ValueKind::Fixed && k != ValueKind::Bytes) ||
            v.as_bytes()->size() != s.fixed()->size) {
          return false;
        }
        out.insert(out.end(), v.as_bytes()->begin(), v.as_bytes()->end());
        return true;
      case SchemaKind::Decimal: {
        if (k != ValueKind::Decimal && k != ValueKind::Bytes && k != ValueKind::Fixed) {
          return false;
        }
        const AvroValue::Bytes& b = *v.as_bytes();
        if (const FixedSchema* f = s.fixed()) {
          if (b.size() != f->size) return false;  // sign extension or an error: checked path
          out.insert(out.end(), b.begin(), b.end());
        } else {
          append_bytes(out, b.data(), b.size());
        }
        return true;
      }
      case SchemaKind::Uuid: {
        if (s.fixed()) {
          if (k != ValueKind::Uuid) return false;
          auto bytes = parse_uuid(*v.as_string());
          if (!bytes) return false;
          out.insert(out.end(), bytes->begin(), bytes->end());
        } else {
          if (k != ValueKind::Uuid && k != ValueKind::String) return false;
          if (!parse_uuid(*v.as_string())) return false;
          append_bytes(out, v.as_string()->data(), v.as_string()->size());
        }
        return true;
      }
      case SchemaKind::Duration: {
        if (k != ValueKind::Duration) return false;
        const AvroValue::DurationParts* d = v.as_duration();
        append_le(out, d->months);
        append_le(out, d->days);
        append_le(out, d->millis);
        return true;
      }
      case SchemaKind::Enum: {
        const std::string* symbol = nullptr;
        if (k == ValueKind::Enum) symbol = &v.as_enum()->symbol;
        if (k == ValueKind::String) symbol = v.as_string();
        if (!symbol) return false;
        // The index of the first equal symbol, as the check computes it.
        const auto& symbols = s.get_if<EnumSchema>()->symbols;
        for (std::size_t i = 0; i < symbols.size(); ++i) {
          if (symbols[i] == *symbol) {
            append_long(out, static_cast<std::int64_t>(i));
            return true;
          }
        }
        return false;
      }
      case SchemaKind::Array: {
        if (k != ValueKind::Array) return false;
        const std::vector<AvroValue>& items = *v.as_array();
        const Schema& item_schema = s.get_if<ArraySchema>()->items();
        if (!items.empty()) {
          append_long(out, static_cast<std::int64_t>(items.size()));
          for (const AvroValue& item : items) {
            if (!write(item, item_schema, depth + 1)) return false;
          }
        }
        out.push_back(0);
        return true;
      }
      case SchemaKind::Map: {
        if (k != ValueKind::Map) return false;
        const AvroValue::Entries& entries = *v.as_entries();
        const Schema& value_schema = s.get_if<MapSchema>()->values();
        if (!entries.empty()) {
          append_long(out, static_cast<std::int64_t>(entries.size()));
          for (const AvroValue::Entry& e : entries) {
            if (!is_valid_utf8(e.name)) return false;
            append_bytes(out, e.name.data(), e.name.size());
            if (!write(e.value, value_schema, depth + 1)) return false;
          }
        }
        out.push_back(0);
        return true;
      }
      case SchemaKind::Union: {
        // Only a Union value naming its branch; any other value is matched branch by branch
        // by the checked path.
        const AvroValue::UnionBranch* u = v.as_union();
        const auto& branches = s.get_if<UnionSchema>()->branches();
        if (!u || u->index >= branches.size()) return false;
        append_long(out, u->index);
        return write(*u->value, branches[u->index], depth + 1);
      }
      case SchemaKind::Record: {
        // Only every field, once each, in schema order.
        if (k != ValueKind::Record) return false;
        const auto& fields = s.get_if<RecordSchema>()->fields;
        const AvroValue::Entries& given = *v.as_entries();
        if (given.size() != fields.size()) return false;
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (given[i].name != fields[i].name) return false;
          for (std::size_t j = 0; j < i; ++j) {
            if (given[j].name == given[i].name) return false;
          }
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (!write(given[i].value, fields[i].type, depth + 1)) return false;
        }
        return true;
      }
      case SchemaKind::Ref: {
        const Schema* def = follow_ref(s, types.get());
        return def && write(v, *def, depth);
      }
      default:  // the logical types on int and long: stored_as gave Int or Long
        break;
    }
    return false;
  }
};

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
    switch (stored_as(s.kind())) {
      case SchemaKind::Null:
        if (v.kind() != ValueKind::Null) break;
        return {};
      case SchemaKind::Boolean:
        if (!v.as_bool()) break;
        out.push_back(*v.as_bool() ? 1 : 0);
        return {};
      case SchemaKind::Int:
        if (!v.as_int()) break;
        append_long(out, *v.as_int());
        return {};
      case SchemaKind::Long:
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
      default:  // the logical types on int and long: stored_as gave Int or Long
        break;
    }
    return unshaped(s, v);
  }
};

// Room reserved ahead of an encoding: most data fit, and growing a vector byte by byte from
// nothing would take several reallocations.
constexpr std::size_t kInitialCapacity = 256;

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
  const std::size_t start = out.size();
  LazyNamedTypes lazy(schema);
  DirectWriter direct{lazy, out};
  if (direct.write(value, schema, 0)) return {};
  out.resize(start);
  AvroValue shaped = VANDO_TRY(resolve_for_schema(value, schema));
  const NamedTypes& types = lazy.get();
  Writer w{types, out};
  return w.write(shaped, schema);
}

Result<std::vector<std::uint8_t>> encode(const AvroValue& value, const Schema& schema) {
  std::vector<std::uint8_t> out;
  out.reserve(kInitialCapacity);
  VANDO_TRY(encode_to(value, schema, out));
  return out;
}

}  // namespace vando::avro
