#include "vando/avro/json_encoding.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vando/avro/default_value.h"
#include "vando/avro/named_types.h"
#include "vando/avro/validate.h"
#include "vando/avro/value_error.h"
#include "vando/format/binary_format.h"

namespace vando::avro {
namespace {

using Bytes = AvroValue::Bytes;

constexpr std::string_view kNaN = "NaN";
constexpr std::string_view kInfinity = "Infinity";
constexpr std::string_view kMinusInfinity = "-Infinity";

// " at 'path'", or nothing at the top.
std::string at(const std::string& path) {
  return path.empty() ? std::string() : fmt::format(" at '{}'", printable(path));
}

VANDOError mismatch_error(const std::string& path, std::string_view what) {
  return VANDOError(ValueError(ValueError::Kind::Mismatch,
                               fmt::format("JSON datum does not match schema{}: {}", at(path),
                                           what)));
}

// Appends a record field, array index or map key to a path, and takes it off again.
class PathPart {
 public:
  PathPart(std::string& path, std::string_view part, bool index) : path_(path), size_(path.size()) {
    if (index) {
      path_.append(part);
    } else {
      if (!path_.empty()) path_.push_back('.');
      path_.append(part);
    }
  }
  ~PathPart() { path_.resize(size_); }
  PathPart(const PathPart&) = delete;
  PathPart& operator=(const PathPart&) = delete;

 private:
  std::string& path_;
  std::size_t size_;
};

// How a union branch is named in the JSON encoding.
std::string_view branch_key(const Schema& branch) {
  if (const Name* name = branch.name()) return name->fullname();
  return branch.avro_type();
}

// The Unicode code points of UTF-8 `s` as bytes; nullopt with the offending code point when one
// is above U+00FF (or the text is not UTF-8, reported as U+FFFD).
struct CodePointBytes {
  Bytes bytes;
  std::uint32_t bad = 0;
  bool ok = true;
};
CodePointBytes code_points_to_bytes(std::string_view s) {
  CodePointBytes out;
  out.bytes.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      out.ok = false;
      out.bad = 0xFFFD;
      return out;
    }
    if (i + len > s.size()) {
      out.ok = false;
      out.bad = 0xFFFD;
      return out;
    }
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        out.ok = false;
        out.bad = 0xFFFD;
        return out;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp > 0xFF || (len == 2 && cp < 0x80)) {
      out.ok = false;
      out.bad = (len == 2 && cp < 0x80) ? 0xFFFD : cp;
      return out;
    }
    out.bytes.push_back(static_cast<std::uint8_t>(cp));
    i += len;
  }
  return out;
}

// Bytes as a string of code points U+0000-U+00FF (UTF-8).
std::string bytes_to_code_points(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

JsonValue floating_to_json(double d) {
  if (std::isnan(d)) return JsonValue::string(std::string(kNaN));
  if (std::isinf(d)) return JsonValue::string(std::string(d > 0 ? kInfinity : kMinusInfinity));
  return JsonValue::number(d);
}

// ---------------------------------------------------------------------------------------------
// JSON -> value

class Reader {
 public:
  explicit Reader(const NamedTypes& types) : types_(types) {}

  Result<AvroValue> read(const JsonValue& j, const Schema& schema, int depth) {
    switch (schema.kind()) {
      case SchemaKind::Ref: {
        const Schema* def = follow_ref(schema, types_);
        if (def == nullptr) {
          return fail(mismatch_error(
              path_, fmt::format("unknown type '{}'", printable(schema.name()->fullname()))));
        }
        return read(j, *def, depth);
      }
      case SchemaKind::Null:
        if (!j.is_null()) return expected(schema, j);
        return AvroValue::null();
      case SchemaKind::Boolean:
        if (auto b = j.as_bool()) return AvroValue::boolean(*b);
        return expected(schema, j);
      case SchemaKind::Int:
      case SchemaKind::Date:
      case SchemaKind::TimeMillis: {
        std::optional<std::int64_t> i = j.as_int();
        if (!i || *i < std::numeric_limits<std::int32_t>::min() ||
            *i > std::numeric_limits<std::int32_t>::max()) {
          return expected(schema, j);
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
        std::optional<std::int64_t> i = j.as_int();
        if (!i) return expected(schema, j);
        switch (schema.kind()) {
          case SchemaKind::TimeMicros: return AvroValue::time_micros(*i);
          case SchemaKind::TimestampMillis: return AvroValue::timestamp_millis(*i);
          case SchemaKind::TimestampMicros: return AvroValue::timestamp_micros(*i);
          case SchemaKind::LocalTimestampMillis: return AvroValue::local_timestamp_millis(*i);
          case SchemaKind::LocalTimestampMicros: return AvroValue::local_timestamp_micros(*i);
          default: return AvroValue::long_(*i);
        }
      }
      case SchemaKind::Float:
      case SchemaKind::Double: {
        std::optional<double> d = floating(j);
        if (!d) return expected(schema, j);
        if (schema.kind() == SchemaKind::Float) return AvroValue::float_(static_cast<float>(*d));
        return AvroValue::double_(*d);
      }
      case SchemaKind::String: {
        const std::string* s = j.as_string();
        if (s == nullptr) return expected(schema, j);
        return AvroValue::string(*s);
      }
      case SchemaKind::Bytes: {
        Bytes b = VANDO_TRY(byte_string(schema, j, std::nullopt));
        return AvroValue::bytes(std::move(b));
      }
      case SchemaKind::Fixed: {
        Bytes b = VANDO_TRY(byte_string(schema, j, schema.fixed()->size));
        return AvroValue::fixed(std::move(b));
      }
      case SchemaKind::Decimal: {
        const FixedSchema* fixed = schema.fixed();
        Bytes b = VANDO_TRY(byte_string(
            schema, j, fixed ? std::optional<std::size_t>(fixed->size) : std::nullopt));
        return AvroValue::decimal(std::move(b));
      }
      case SchemaKind::Uuid: {
        if (const FixedSchema* fixed = schema.fixed()) {
          Bytes b = VANDO_TRY(byte_string(schema, j, fixed->size));
          if (b.size() != 16) return expected(schema, j);
          return AvroValue::uuid(format_uuid(std::span<const std::uint8_t, 16>(b.data(), 16)));
        }
        const std::string* s = j.as_string();
        if (s == nullptr) return expected(schema, j);
        if (!parse_uuid(*s)) {
          return fail(mismatch_error(path_, fmt::format("invalid uuid \"{}\"", printable(*s))));
        }
        return AvroValue::uuid(*s);
      }
      case SchemaKind::Duration: {
        Bytes b = VANDO_TRY(byte_string(schema, j, std::size_t{12}));
        auto le32 = [&](std::size_t at) {
          return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
                 (static_cast<std::uint32_t>(b[at + 2]) << 16) |
                 (static_cast<std::uint32_t>(b[at + 3]) << 24);
        };
        return AvroValue::duration({le32(0), le32(4), le32(8)});
      }
      case SchemaKind::Enum: {
        const auto* e = schema.get_if<EnumSchema>();
        const std::string* s = j.as_string();
        if (s == nullptr) return expected(schema, j);
        for (std::size_t i = 0; i < e->symbols.size(); ++i) {
          if (e->symbols[i] == *s) return AvroValue::enum_(static_cast<std::uint32_t>(i), *s);
        }
        return fail(mismatch_error(
            path_, fmt::format("unknown symbol \"{}\" of enum '{}'", printable(*s),
                               printable(e->name.fullname()))));
      }
      case SchemaKind::Array: {
        const JsonValue::Array* a = j.as_array();
        if (a == nullptr) return expected(schema, j);
        VANDO_TRY(enter(depth));
        const Schema& items = schema.get_if<ArraySchema>()->items();
        std::vector<AvroValue> out;
        out.reserve(a->size());
        for (std::size_t i = 0; i < a->size(); ++i) {
          PathPart part(path_, fmt::format("[{}]", i), true);
          out.push_back(VANDO_TRY(read((*a)[i], items, depth + 1)));
        }
        return AvroValue::array(std::move(out));
      }
      case SchemaKind::Map: {
        const JsonValue::Object* o = j.as_object();
        if (o == nullptr) return expected(schema, j);
        VANDO_TRY(enter(depth));
        const Schema& values = schema.get_if<MapSchema>()->values();
        AvroValue::Entries out;
        out.reserve(o->size());
        for (const JsonValue::Member& m : *o) {
          PathPart part(path_, fmt::format("[\"{}\"]", m.key), true);
          out.push_back({m.key, VANDO_TRY(read(m.value, values, depth + 1))});
        }
        return AvroValue::map(std::move(out));
      }
      case SchemaKind::Record: return read_record(j, schema, depth);
      case SchemaKind::Union: return read_union(j, schema, depth);
    }
    return expected(schema, j);
  }

 private:
  std::unexpected<VANDOError> expected(const Schema& schema, const JsonValue& j) {
    return fail(mismatch_error(
        path_, fmt::format("expected {}, found {}", describe_schema(schema), j.description())));
  }

  Result<void> enter(int depth) {
    if (depth >= kMaxValueDepth) {
      return fail(mismatch_error(
          path_, fmt::format("nesting deeper than {} levels", kMaxValueDepth)));
    }
    return {};
  }

  static std::optional<double> floating(const JsonValue& j) {
    if (auto d = j.as_number()) return d;
    if (const std::string* s = j.as_string()) {
      if (*s == kNaN) return std::numeric_limits<double>::quiet_NaN();
      if (*s == kInfinity) return std::numeric_limits<double>::infinity();
      if (*s == kMinusInfinity) return -std::numeric_limits<double>::infinity();
    }
    return std::nullopt;
  }

  Result<Bytes> byte_string(const Schema& schema, const JsonValue& j,
                            std::optional<std::size_t> size) {
    const std::string* s = j.as_string();
    if (s == nullptr) return expected(schema, j);
    CodePointBytes cp = code_points_to_bytes(*s);
    if (!cp.ok) {
      return fail(mismatch_error(
          path_, fmt::format("character U+{:04X} in a string of bytes for {} (bytes are "
                             "U+0000-U+00FF)",
                             cp.bad, describe_schema(schema))));
    }
    if (size && cp.bytes.size() != *size) {
      return fail(mismatch_error(path_, fmt::format("expected {} bytes for {}, found {}", *size,
                                                    describe_schema(schema), cp.bytes.size())));
    }
    return std::move(cp.bytes);
  }

  Result<AvroValue> read_record(const JsonValue& j, const Schema& schema, int depth) {
    const auto* rec = schema.get_if<RecordSchema>();
    const JsonValue::Object* o = j.as_object();
    if (o == nullptr) return expected(schema, j);
    VANDO_TRY(enter(depth));
    for (const JsonValue::Member& m : *o) {
      bool known = false;
      for (const RecordField& f : rec->fields) known = known || f.name == m.key;
      if (!known) {
        return fail(mismatch_error(
            path_, fmt::format("unknown field \"{}\" of record '{}'", printable(m.key),
                               printable(rec->name.fullname()))));
      }
    }
    AvroValue::Entries out;
    out.reserve(rec->fields.size());
    for (const RecordField& f : rec->fields) {
      PathPart part(path_, f.name, false);
      if (const JsonValue* member = j.find(f.name)) {
        out.push_back({f.name, VANDO_TRY(read(*member, f.type, depth + 1))});
      } else if (f.default_value) {
        out.push_back({f.name, VANDO_TRY(value_from_default(*f.default_value, f.type, types_))});
      } else {
        return fail(mismatch_error(path_, "missing field without a default"));
      }
    }
    return AvroValue::record(std::move(out));
  }

  Result<AvroValue> read_union(const JsonValue& j, const Schema& schema, int depth) {
    const auto& branches = schema.get_if<UnionSchema>()->branches();
    if (j.is_null()) {
      for (std::size_t i = 0; i < branches.size(); ++i) {
        if (branches[i].kind() == SchemaKind::Null) {
          return AvroValue::union_(static_cast<std::uint32_t>(i), AvroValue::null());
        }
      }
      return expected(schema, j);
    }
    const JsonValue::Object* o = j.as_object();
    if (o == nullptr || o->size() != 1) {
      return fail(mismatch_error(
          path_, fmt::format("expected {} as null or an object of one member naming the "
                             "branch, found {}",
                             describe_schema(schema), j.description())));
    }
    const JsonValue::Member& m = o->front();
    for (std::size_t i = 0; i < branches.size(); ++i) {
      if (branches[i].kind() != SchemaKind::Null && branch_key(branches[i]) == m.key) {
        VANDO_TRY(enter(depth));
        AvroValue inner = VANDO_TRY(read(m.value, branches[i], depth + 1));
        return AvroValue::union_(static_cast<std::uint32_t>(i), std::move(inner));
      }
    }
    return fail(mismatch_error(path_, fmt::format("no branch \"{}\" in {}", printable(m.key),
                                                  describe_schema(schema))));
  }

  const NamedTypes& types_;
  std::string path_;
};

// ---------------------------------------------------------------------------------------------
// value -> JSON (the value is already shaped by its schema)

class Writer {
 public:
  explicit Writer(const NamedTypes& types) : types_(types) {}

  Result<JsonValue> write(const AvroValue& v, const Schema& schema, int depth) {
    if (depth > kMaxValueDepth) return unexpected(schema, v);
    switch (schema.kind()) {
      case SchemaKind::Ref: {
        const Schema* def = follow_ref(schema, types_);
        if (def == nullptr) return unexpected(schema, v);
        return write(v, *def, depth);
      }
      case SchemaKind::Null: return JsonValue::null();
      case SchemaKind::Boolean:
        if (auto b = v.as_bool()) return JsonValue::boolean(*b);
        return unexpected(schema, v);
      case SchemaKind::Int:
      case SchemaKind::Date:
      case SchemaKind::TimeMillis:
      case SchemaKind::Long:
      case SchemaKind::TimeMicros:
      case SchemaKind::TimestampMillis:
      case SchemaKind::TimestampMicros:
      case SchemaKind::LocalTimestampMillis:
      case SchemaKind::LocalTimestampMicros:
        if (auto i = v.as_int()) return JsonValue::integer(std::int64_t{*i});
        if (auto l = v.as_long()) return JsonValue::integer(*l);
        return unexpected(schema, v);
      case SchemaKind::Float:
      case SchemaKind::Double:
        if (auto f = v.as_float()) return floating_to_json(*f);
        if (auto d = v.as_double()) return floating_to_json(*d);
        if (auto i = v.as_int()) return floating_to_json(*i);
        if (auto l = v.as_long()) return floating_to_json(static_cast<double>(*l));
        return unexpected(schema, v);
      case SchemaKind::String:
      case SchemaKind::Uuid:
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
          for (std::uint32_t n : {d->months, d->days, d->millis}) {
            for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
          }
          return JsonValue::string(bytes_to_code_points(b));
        }
        if (const Bytes* b = v.as_bytes()) return JsonValue::string(bytes_to_code_points(*b));
        return unexpected(schema, v);
      }
      case SchemaKind::Enum:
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
        if (u == nullptr || u->index >= branches.size()) return unexpected(schema, v);
        const Schema& branch = branches[u->index];
        if (branch.kind() == SchemaKind::Null) return JsonValue::null();
        JsonValue inner = VANDO_TRY(write(*u->value, branch, depth + 1));
        JsonValue::Object out;
        out.push_back({std::string(branch_key(branch)), std::move(inner)});
        return JsonValue::object(std::move(out));
      }
    }
    return unexpected(schema, v);
  }

 private:
  // Only reachable with a value the shaping step let through in another form than expected.
  static std::unexpected<VANDOError> unexpected(const Schema& schema, const AvroValue& v) {
    return fail(ValueError(
        ValueError::Kind::Mismatch,
        fmt::format("cannot write {} value as {} in the JSON encoding",
                    describe_value_kind(v.kind()), describe_schema(schema))));
  }

  const NamedTypes& types_;
};

}  // namespace

Result<AvroValue> value_from_avro_json(const JsonValue& json, const Schema& schema) {
  NamedTypes types = collect_named_types(schema);
  Reader reader(types);
  return reader.read(json, schema, 0);
}

Result<AvroValue> read_avro_json(std::string_view text, const Schema& schema) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  JsonValue json = VANDO_TRY(format::JsonBinaryFormat{}.with_deserialiser(
      bytes, [](serde::Deserializer& d) { return read_json_value(d); }));
  return value_from_avro_json(json, schema);
}

Result<JsonValue> value_to_avro_json(const AvroValue& value, const Schema& schema) {
  AvroValue shaped = VANDO_TRY(resolve_for_schema(value, schema));
  NamedTypes types = collect_named_types(schema);
  Writer writer(types);
  return writer.write(shaped, schema, 0);
}

Result<std::string> write_avro_json(const AvroValue& value, const Schema& schema) {
  JsonValue json = VANDO_TRY(value_to_avro_json(value, schema));
  format::Bytes bytes = VANDO_TRY(format::JsonBinaryFormat{}.serialise(json));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace vando::avro
