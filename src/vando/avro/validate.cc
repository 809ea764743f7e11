/*
 * Walks a value and a schema together and builds a new value that fits the schema, or reports why
 * none can be built. Checker::check switches on the schema kind and hands byte-like types, unions
 * and records to helpers; those for unions and records call back into check for nested values. The
 * calls share a path, used for error texts, and a depth-limit flag. A step is pushed before a
 * nested check and popped after it succeeds; check_union removes the steps that a failed branch
 * left.
 */
#include "vando/avro/validate.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "vando/avro/default_value.h"
#include "vando/avro/integer_kinds.h"
#include "vando/avro/named_types.h"
#include "vando/avro/value_error.h"

namespace vando::avro {

namespace {

// One step of the path to the value being checked: a field or key name, or an array index.
using PathStep = std::variant<std::string_view, std::size_t>;

struct Checker {
  const NamedTypes& types;
  // Steps view names owned by the value or the schema, without copying them; both outlive the
  // walk.
  std::vector<PathStep> path;
  // Set once the depth limit is hit, so that no union hides it behind "no branch matches".
  bool too_deep = false;

  // Steps "items", 2, "name" give items[2].name: a dot goes only before a name that is not first,
  // and an index follows directly.
  std::string path_text() const {
    std::string out;
    for (const PathStep& step : path) {
      if (const auto* name = std::get_if<std::string_view>(&step)) {
        if (!out.empty()) out.push_back('.');
        out.append(printable(*name));
      } else {
        fmt::format_to(std::back_inserter(out), "[{}]", std::get<std::size_t>(step));
      }
    }
    return out;
  }

  // Renders the path at the moment of the call, so a caller must report before popping the step it
  // means to name.
  std::unexpected<VANDOError> error(std::string_view what) const {
    std::string msg = "value does not match schema";
    if (!path.empty()) {
      msg.append(" at '");
      msg.append(path_text());
      msg.push_back('\'');
    }
    msg.append(": ");
    msg.append(what);
    return fail(ValueError(ValueError::Kind::Mismatch, std::move(msg)));
  }
  std::unexpected<VANDOError> expected(const Schema& s, const AvroValue& v) const {
    return error(
        fmt::format("expected {}, found {}", describe_schema(s), describe_value_kind(v.kind())));
  }

  Result<AvroValue> check(const AvroValue& v, const Schema& s, int depth);
  Result<AvroValue> check_record(const AvroValue& v, const Schema& s, int depth);
  Result<AvroValue> check_union(const AvroValue& v, const Schema& s, int depth);
  Result<AvroValue> check_bytes_like(const AvroValue& v, const Schema& s);
};

Result<AvroValue> Checker::check(const AvroValue& v, const Schema& s, int depth) {
  // The root is at depth 0, so depth 128 still passes and 129 is refused. A union branch counts as
  // a level of its own: a record chosen in a root union sits at depth 1.
  if (depth > kMaxValueDepth) {
    too_deep = true;
    return error(fmt::format("value nested deeper than {} levels", kMaxValueDepth));
  }
  const ValueKind k = v.kind();
  switch (stored_as(s.kind())) {
    case SchemaKind::Null:
      if (k == ValueKind::Null) return v;
      break;
    case SchemaKind::Boolean:
      if (k == ValueKind::Boolean) return v;
      break;
    case SchemaKind::Int: {
      // A value of the type itself, or a plain int taking on its logical type.
      const IntegerKind& integer = *integer_kind(s.kind());
      // The kind is tested, not just the payload: a TimeMillis value is refused for a date schema
      // although both hold an int32, while Int(5) becomes Date(5).
      if (k == integer.value_kind) return v;
      if (k == ValueKind::Int) return integer.value(*v.as_int());
      break;
    }
    case SchemaKind::Long: {
      // A value of the type itself (a timestamp in millis is not one in micros), or a plain int
      // or long taking on the type.
      const IntegerKind& integer = *integer_kind(s.kind());
      if (k == integer.value_kind) return v;
      if (k == ValueKind::Long) return integer.value(*v.as_long());
      if (k == ValueKind::Int) return integer.value(*v.as_int());
      break;
    }
    case SchemaKind::Float:
      if (k == ValueKind::Float) return v;
      // Large integers can lose precision here: 16777217 has no exact float. A Double is refused
      // rather than narrowed.
      if (k == ValueKind::Int) return AvroValue::float_(static_cast<float>(*v.as_int()));
      if (k == ValueKind::Long) return AvroValue::float_(static_cast<float>(*v.as_long()));
      break;
    case SchemaKind::Double:
      if (k == ValueKind::Double) return v;
      if (k == ValueKind::Int) return AvroValue::double_(*v.as_int());
      if (k == ValueKind::Long) return AvroValue::double_(static_cast<double>(*v.as_long()));
      if (k == ValueKind::Float) return AvroValue::double_(*v.as_float());
      break;
    case SchemaKind::Bytes:
      if (k == ValueKind::Bytes) return v;
      break;
    case SchemaKind::String:
      if (k == ValueKind::String) {
        if (!is_valid_utf8(*v.as_string())) return error("invalid UTF-8 in string");
        return v;
      }
      break;
    case SchemaKind::Fixed:
    case SchemaKind::Decimal:
    case SchemaKind::Uuid:
    case SchemaKind::Duration:
      return check_bytes_like(v, s);
    case SchemaKind::Enum: {
      const EnumSchema& e = *s.get_if<EnumSchema>();
      const std::string* symbol = nullptr;
      if (k == ValueKind::Enum) symbol = &v.as_enum()->symbol;
      if (k == ValueKind::String) symbol = v.as_string();
      if (!symbol) break;
      // The symbol decides and a given index is ignored: with symbols A and B, Enum(0, "B") comes
      // out as Enum(1, "B").
      for (std::size_t i = 0; i < e.symbols.size(); ++i) {
        if (e.symbols[i] == *symbol) {
          return AvroValue::enum_(static_cast<std::uint32_t>(i), *symbol);
        }
      }
      return error(
          fmt::format("'{}' is not a symbol of enum '{}'", printable(*symbol), e.name.fullname()));
    }
    case SchemaKind::Array: {
      if (k != ValueKind::Array) break;
      const Schema& items = s.get_if<ArraySchema>()->items();
      std::vector<AvroValue> out;
      out.reserve(v.as_array()->size());
      std::size_t i = 0;
      for (const AvroValue& item : *v.as_array()) {
        path.emplace_back(i++);
        // On failure this returns with the step still on the path; the message is already built by
        // then, and a union trying further branches cuts the path back.
        out.push_back(VANDO_TRY(check(item, items, depth + 1)));
        path.pop_back();
      }
      return AvroValue::array(std::move(out));
    }
    case SchemaKind::Map: {
      if (k != ValueKind::Map) break;
      const Schema& values = s.get_if<MapSchema>()->values();
      AvroValue::Entries out;
      out.reserve(v.as_entries()->size());
      for (const AvroValue::Entry& e : *v.as_entries()) {
        // Reported before the key is pushed, so the path names the map rather than the malformed
        // key.
        if (!is_valid_utf8(e.name)) return error("invalid UTF-8 in map key");
        path.emplace_back(std::string_view(e.name));
        out.push_back({e.name, VANDO_TRY(check(e.value, values, depth + 1))});
        path.pop_back();
      }
      return AvroValue::map(std::move(out));
    }
    case SchemaKind::Union:
      return check_union(v, s, depth);
    case SchemaKind::Record:
      return check_record(v, s, depth);
    case SchemaKind::Ref: {
      const Schema* def = follow_ref(s, types);
      if (!def) return error(fmt::format("undefined name '{}'", s.name()->fullname()));
      // Depth stays the same because following a reference does not go further into the value.
      return check(v, *def, depth);
    }
    default:  // the logical types on int and long: stored_as gave Int or Long
      break;
  }
  return expected(s, v);
}

Result<AvroValue> Checker::check_bytes_like(const AvroValue& v, const Schema& s) {
  const ValueKind k = v.kind();
  const FixedSchema* f = s.fixed();
  switch (s.kind()) {
    case SchemaKind::Fixed:
      if (k == ValueKind::Fixed || k == ValueKind::Bytes) {
        if (v.as_bytes()->size() != f->size) {
          return error(fmt::format("expected {} bytes for fixed '{}', found {}", f->size,
                                   f->name.fullname(), v.as_bytes()->size()));
        }
        return AvroValue::fixed(*v.as_bytes());
      }
      break;
    case SchemaKind::Decimal: {
      if (k != ValueKind::Decimal && k != ValueKind::Bytes && k != ValueKind::Fixed) break;
      AvroValue::Bytes b = *v.as_bytes();
      if (f) {
        // A longer decimal is refused even when its extra leading bytes only repeat the sign.
        if (b.size() > f->size) {
          return error(fmt::format("decimal of {} bytes does not fit fixed '{}' of {} bytes",
                                   b.size(), f->name.fullname(), f->size));
        }
        // Sign-extend to the fixed's size.
        std::uint8_t fill = (!b.empty() && (b.front() & 0x80)) ? 0xFF : 0x00;
        // The bytes are big-endian two's complement, so padding goes in front: on a 4-byte fixed,
        // FE (-2) becomes FF FF FF FE and 05 becomes 00 00 00 05. An empty decimal becomes all
        // zeros.
        b.insert(b.begin(), f->size - b.size(), fill);
      }
      return AvroValue::decimal(std::move(b));
    }
    case SchemaKind::Uuid: {
      // Plain text is accepted only when the uuid is not on a fixed. The text is checked but
      // returned as given, so upper-case digits stay.
      if (k == ValueKind::Uuid || (k == ValueKind::String && !f)) {
        if (!parse_uuid(*v.as_string())) {
          return error(fmt::format("invalid uuid text '{}'", printable(*v.as_string())));
        }
        return AvroValue::uuid(*v.as_string());
      }
      // Sixteen raw bytes are turned into text, so the resulting Uuid value holds text just as in
      // the case above.
      if (f && k == ValueKind::Fixed && v.as_bytes()->size() == 16) {
        return AvroValue::uuid(
            format_uuid(std::span<const std::uint8_t, 16>(v.as_bytes()->data(), 16)));
      }
      break;
    }
    case SchemaKind::Duration:
      if (k == ValueKind::Duration) return v;
      if (k == ValueKind::Fixed && v.as_bytes()->size() == 12) {
        const auto& b = *v.as_bytes();
        // Reads four bytes, lowest first: 2C 01 00 00 gives 300. The size test above keeps the
        // reads at offsets 0, 4 and 8 in range.
        auto le = [&](std::size_t at) {
          return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
                 (static_cast<std::uint32_t>(b[at + 2]) << 16) |
                 (static_cast<std::uint32_t>(b[at + 3]) << 24);
        };
        return AvroValue::duration({le(0), le(4), le(8)});
      }
      break;
    default:
      break;
  }
  return expected(s, v);
}

Result<AvroValue> Checker::check_union(const AvroValue& v, const Schema& s, int depth) {
  const auto& branches = s.get_if<UnionSchema>()->branches();
  if (const AvroValue::UnionBranch* u = v.as_union()) {
    if (u->index >= branches.size()) {
      return error(fmt::format("union index {} out of range for {}", u->index, describe_schema(s)));
    }
    // An explicit choice is final: if the named branch rejects the value, no other is tried.
    return AvroValue::union_(u->index, VANDO_TRY(check(*u->value, branches[u->index], depth + 1)));
  }
  const std::size_t path_size = path.size();
  for (std::size_t i = 0; i < branches.size(); ++i) {
    // Order matters because the first accepting branch wins, even by widening: for float then int,
    // Int(5) becomes Union(0, Float(5)).
    Result<AvroValue> r = check(v, branches[i], depth + 1);
    if (r) return AvroValue::union_(static_cast<std::uint32_t>(i), std::move(*r));
    // The flag is never cleared, so enclosing unions also stop and the depth error reaches the
    // caller.
    if (too_deep) return r;
    path.resize(path_size);  // a failed branch may leave its steps behind
  }
  return expected(s, v);
}

Result<AvroValue> Checker::check_record(const AvroValue& v, const Schema& s, int depth) {
  if (v.kind() != ValueKind::Record) return expected(s, v);
  const RecordSchema& r = *s.get_if<RecordSchema>();
  const AvroValue::Entries& given = *v.as_entries();
  // Every given field must be known, and given once.
  for (std::size_t i = 0; i < given.size(); ++i) {
    bool known = false;
    for (const RecordField& f : r.fields) known = known || f.name == given[i].name;
    // The output loop below walks the schema's fields only, so without this check an unknown field
    // would vanish silently.
    if (!known) {
      return error(fmt::format("unknown field '{}' in record '{}'", printable(given[i].name),
                               r.name.fullname()));
    }
    // AvroValue::field returns the first match, so a later repeat would be dropped unnoticed if it
    // were not refused here.
    for (std::size_t j = 0; j < i; ++j) {
      if (given[j].name == given[i].name) {
        return error(fmt::format("field '{}' given twice", printable(given[i].name)));
      }
    }
  }
  AvroValue::Entries out;
  out.reserve(r.fields.size());
  for (const RecordField& f : r.fields) {
    path.emplace_back(std::string_view(f.name));
    // A field that is present is checked as it is, even when Null; the default serves only absent
    // ones.
    if (const AvroValue* fv = v.field(f.name)) {
      out.push_back({f.name, VANDO_TRY(check(*fv, f.type, depth + 1))});
    } else if (f.default_value) {
      Result<AvroValue> d = value_from_default(*f.default_value, f.type, types);
      if (!d) return error(d.error().to_string());
      out.push_back({f.name, std::move(*d)});
    } else {
      // Popped first so that the path names the record; the message itself names the field.
      path.pop_back();
      return error(fmt::format("missing field '{}' of record '{}'", f.name, r.name.fullname()));
    }
    path.pop_back();
  }
  return AvroValue::record(std::move(out));
}

}  // namespace

Result<AvroValue> resolve_for_schema(const AvroValue& value, const Schema& schema) {
  NamedTypes types = collect_named_types(schema);
  Checker checker{types, {}};
  return checker.check(value, schema, 0);
}

}  // namespace vando::avro
