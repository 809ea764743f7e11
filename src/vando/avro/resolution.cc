/*
 * Reads a value decoded under a writer's schema as a value of a reader's schema. resolve()
 * collects the named types of both schemas and starts one Resolver, which walks the value and the
 * two schemas together: it follows references, unwraps written unions, picks a branch of a
 * reader's union and recurses through arrays, maps and records. Other values take three steps:
 * lower() strips the writer's logical type, resolve_plain() promotes the underlying value and
 * lift() applies the reader's logical type. matches() looks at schemas alone and runs before a
 * value is converted, so the later steps can rely on compatible types.
 */
#include "vando/avro/resolution.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "vando/avro/default_value.h"
#include "vando/avro/integer_kinds.h"
#include "vando/avro/named_types.h"
#include "vando/avro/validate.h"
#include "vando/avro/value_error.h"

namespace vando::avro {

namespace {

using PathStep = std::variant<std::string_view, std::size_t>;

std::string_view underlying(const Schema& s) { return s.avro_type(); }

// Namespaces are ignored, so a writer's `a.Item` matches a reader's `b.Item`. Failing that, the
// writer's name may equal one of the reader's aliases; the writer's own aliases are not consulted.
bool names_match(const Schema& w, const Schema& r) {
  const Name* wn = w.name();
  const Name* rn = r.name();
  if (!wn || !rn) return false;
  if (wn->name() == rn->name()) return true;
  const std::vector<Name>* aliases = nullptr;
  if (const auto* rec = r.get_if<RecordSchema>()) aliases = &rec->aliases;
  if (const auto* en = r.get_if<EnumSchema>()) aliases = &en->aliases;
  // fixed() also covers a decimal, uuid or duration that stands on a fixed, so these match by name
  // and alias too.
  if (const FixedSchema* fx = r.fixed()) aliases = &fx->aliases;
  if (aliases) {
    for (const Name& a : *aliases) {
      if (a.name() == wn->name()) return true;
    }
  }
  return false;
}

// Whether a primitive of Avro type `w` reads as one of type `r`.
bool primitive_promotes(std::string_view w, std::string_view r) {
  if (w == r) return true;
  // Numeric promotion goes one way: an int reads as a long, but a long does not read as an int.
  if (w == "int") return r == "long" || r == "float" || r == "double";
  if (w == "long") return r == "float" || r == "double";
  if (w == "float") return r == "double";
  if (w == "string") return r == "bytes";
  if (w == "bytes") return r == "string";
  return false;
}

// The state of one resolution. The tables are held by reference and must outlive it; there are two
// because one full name may be defined differently in each schema.
struct Resolver {
  const NamedTypes& wtypes;
  const NamedTypes& rtypes;
  // The steps from the root to the current value: a field name, a map key or an array index. Names
  // are views into the written value and the reader's schema, so both must stay alive and
  // unchanged meanwhile. A step is popped only on success: a failure formats its text at once and
  // ends the whole resolution, so leftover steps are not read again.
  std::vector<PathStep> path;

  // Names are joined by dots and indexes go in brackets: the steps "items", 2, "name" print as
  // 'items[2].name'. An empty path, at the root, leaves out the "at" part.
  std::unexpected<VANDOError> error(std::string_view what) const {
    std::string msg = "schema resolution failed";
    if (!path.empty()) {
      msg.append(" at '");
      for (std::size_t i = 0; i < path.size(); ++i) {
        if (const auto* name = std::get_if<std::string_view>(&path[i])) {
          if (i) msg.push_back('.');
          msg.append(printable(*name));
        } else {
          fmt::format_to(std::back_inserter(msg), "[{}]", std::get<std::size_t>(path[i]));
        }
      }
      msg.push_back('\'');
    }
    msg.append(": ");
    msg.append(what);
    return fail(ValueError(ValueError::Kind::Resolution, std::move(msg)));
  }
  std::unexpected<VANDOError> mismatch(const Schema& w, const Schema& r) const {
    return error(fmt::format("writer's {} does not match reader's {}", describe_schema(w),
                             describe_schema(r)));
  }

  // Whether data of `w` can be read as `r` (shallow for records, as Avro matches them). `depth`
  // counts schema levels from the call, not value levels.
  bool matches(const Schema& w0, const Schema& r0, int depth) const {
    // Records are compared by name and not entered, so a type that refers to itself does not loop
    // here; the limit bounds nested arrays, maps and unions.
    if (depth > kMaxValueDepth) return false;
    const Schema* w = follow_ref(w0, wtypes);
    const Schema* r = follow_ref(r0, rtypes);
    if (!w || !r) return false;
    if (w->kind() == SchemaKind::Union) {
      // One readable branch is enough, because the branch in use is known only from the value. An
      // array of [int, string] therefore matches an array of int, and a string item fails later in
      // resolve(), with its index in the error.
      for (const Schema& b : w->get_if<UnionSchema>()->branches()) {
        if (matches(b, *r, depth + 1)) return true;
      }
      return false;
    }
    if (r->kind() == SchemaKind::Union) {
      for (const Schema& b : r->get_if<UnionSchema>()->branches()) {
        if (matches(*w, b, depth + 1)) return true;
      }
      return false;
    }
    // Decimals (10, 2) and (12, 2) do not match even though both may be stored as bytes. A decimal
    // against a plain type skips this and is judged by its underlying type.
    if (w->kind() == SchemaKind::Decimal && r->kind() == SchemaKind::Decimal) {
      const auto* wd = w->get_if<DecimalSchema>();
      const auto* rd = r->get_if<DecimalSchema>();
      if (wd->precision != rd->precision || wd->scale != rd->scale) return false;
    }
    const std::string_view wt = underlying(*w);
    const std::string_view rt = underlying(*r);
    // Fields and symbols are not compared here: whether a missing one has a default is settled
    // when the value is read.
    if (rt == "record" || rt == "enum") return wt == rt && names_match(*w, *r);
    if (rt == "fixed") {
      return wt == rt && names_match(*w, *r) && w->fixed()->size == r->fixed()->size;
    }
    if (rt == "array") {
      return wt == rt && matches(w->get_if<ArraySchema>()->items(),
                                 r->get_if<ArraySchema>()->items(), depth + 1);
    }
    if (rt == "map") {
      return wt == rt &&
             matches(w->get_if<MapSchema>()->values(), r->get_if<MapSchema>()->values(), depth + 1);
    }
    return primitive_promotes(wt, rt);
  }

  Result<AvroValue> resolve(const AvroValue& v, const Schema& w0, const Schema& r0, int depth);
  Result<AvroValue> resolve_record(const AvroValue& v, const Schema& w, const Schema& r, int depth);
  Result<AvroValue> resolve_plain(const AvroValue& v, const Schema& w, const Schema& r);
};

// The value of the underlying type of `w` that `v` (a value of `w`) stands for.
AvroValue lower(const AvroValue& v, const Schema& w) {
  // The switch is on the value's kind; `w` serves to tell whether a decimal or uuid stands on a
  // fixed.
  switch (v.kind()) {
    case ValueKind::Date:
    case ValueKind::TimeMillis:
      return AvroValue::int_(*v.as_int());
    case ValueKind::TimeMicros:
    case ValueKind::TimestampMillis:
    case ValueKind::TimestampMicros:
    case ValueKind::LocalTimestampMillis:
    case ValueKind::LocalTimestampMicros:
      return AvroValue::long_(*v.as_long());
    case ValueKind::Decimal:
      return w.fixed() ? AvroValue::fixed(*v.as_bytes()) : AvroValue::bytes(*v.as_bytes());
    case ValueKind::Uuid: {
      if (!w.fixed()) return AvroValue::string(*v.as_string());
      auto b = parse_uuid(*v.as_string());
      return AvroValue::fixed(b ? AvroValue::Bytes(b->begin(), b->end()) : AvroValue::Bytes());
    }
    case ValueKind::Duration: {
      const auto& d = *v.as_duration();
      AvroValue::Bytes b;
      // Months, days and milliseconds, in that order, each as four little-endian bytes: 258 days
      // becomes 02 01 00 00.
      for (std::uint32_t part : {d.months, d.days, d.millis}) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(part >> (8 * i)));
      }
      return AvroValue::fixed(std::move(b));
    }
    default:
      return v;
  }
}

// Primitives, fixed and enum values (already lowered) read as the non-logical type of `r`.
Result<AvroValue> Resolver::resolve_plain(const AvroValue& v, const Schema& w, const Schema& r) {
  const std::string_view rt = underlying(r);
  switch (v.kind()) {
    case ValueKind::Int: {
      const std::int32_t i = *v.as_int();
      if (rt == "int") return v;
      if (rt == "long") return AvroValue::long_(i);
      // A float has 24 significant bits, so large values round: 16777217 becomes 16777216. The
      // double below holds every int exactly.
      if (rt == "float") return AvroValue::float_(static_cast<float>(i));
      if (rt == "double") return AvroValue::double_(i);
      break;
    }
    case ValueKind::Long: {
      const std::int64_t l = *v.as_long();
      if (rt == "long") return v;
      if (rt == "float") return AvroValue::float_(static_cast<float>(l));
      // This rounds beyond 2^53: 9007199254740993 becomes 9007199254740992.
      if (rt == "double") return AvroValue::double_(static_cast<double>(l));
      break;
    }
    case ValueKind::Float:
      if (rt == "float") return v;
      if (rt == "double") return AvroValue::double_(*v.as_float());
      break;
    case ValueKind::String:
      if (rt == "string") return v;
      if (rt == "bytes") {
        const std::string& s = *v.as_string();
        return AvroValue::bytes(AvroValue::Bytes(s.begin(), s.end()));
      }
      break;
    case ValueKind::Bytes:
      if (rt == "bytes") return v;
      if (rt == "string") {
        std::string s(v.as_bytes()->begin(), v.as_bytes()->end());
        // This direction can fail on the data although the schemas match; string to bytes just
        // copies the bytes.
        if (!is_valid_utf8(s)) return error("bytes read as a string are not valid UTF-8");
        return AvroValue::string(std::move(s));
      }
      break;
    case ValueKind::Enum: {
      if (rt != "enum") break;
      const EnumSchema& re = *r.get_if<EnumSchema>();
      const std::string& symbol = v.as_enum()->symbol;
      // The index is recomputed because the reader may order its symbols differently: B is 1 in a
      // writer's [A, B] but 0 in a reader's [B, C].
      for (std::size_t i = 0; i < re.symbols.size(); ++i) {
        if (re.symbols[i] == symbol) return AvroValue::enum_(static_cast<std::uint32_t>(i), symbol);
      }
      if (re.default_symbol) {
        for (std::size_t i = 0; i < re.symbols.size(); ++i) {
          if (re.symbols[i] == *re.default_symbol) {
            return AvroValue::enum_(static_cast<std::uint32_t>(i), re.symbols[i]);
          }
        }
      }
      return error(fmt::format("symbol '{}' is not in the reader's enum '{}', which has no default",
                               symbol, re.name.fullname()));
    }
    default:
      // Doubles also end here, since a double promotes to nothing else.
      if (underlying(w) == rt) return v;  // null, boolean, fixed
      break;
  }
  return mismatch(w, r);
}

// The reader's logical type on a value of its underlying type.
Result<AvroValue> lift(const AvroValue& v, const Schema& r) {
  // Plain int and long are their own stored_as and skip this. The dereference relies on
  // resolve_plain() having produced the reader's width: a written int 5 read as timestamp-millis
  // is already the long 5.
  if (const IntegerKind* k = integer_kind(r.kind()); k != nullptr && k->kind != k->stored_as) {
    return k->value(k->stored_as == SchemaKind::Int ? *v.as_int() : *v.as_long());
  }
  switch (r.kind()) {
    case SchemaKind::Decimal:
    case SchemaKind::Uuid:
    case SchemaKind::Duration:
      return resolve_for_schema(v, r);  // checks a uuid's text
    default:
      return v;
  }
}

// The order of the steps matters: references first, then the writer's union, then the reader's, so
// that the code after them sees neither a Ref nor a Union on either side.
Result<AvroValue> Resolver::resolve(const AvroValue& v, const Schema& w0, const Schema& r0,
                                    int depth) {
  // A record can contain itself, so the schema does not bound the recursion; this limit does.
  // Union branches count as levels too.
  if (depth > kMaxValueDepth) {
    return error(fmt::format("value nested deeper than {} levels", kMaxValueDepth));
  }
  const Schema* w = follow_ref(w0, wtypes);
  const Schema* r = follow_ref(r0, rtypes);
  if (!w) {
    return error(fmt::format("undefined name '{}' in the writer's schema", w0.name()->fullname()));
  }
  if (!r) {
    return error(fmt::format("undefined name '{}' in the reader's schema", r0.name()->fullname()));
  }

  if (w->kind() == SchemaKind::Union) {
    const auto& branches = w->get_if<UnionSchema>()->branches();
    const AvroValue::UnionBranch* u = v.as_union();
    // The index selects from the writer's branches, so it is checked before use.
    if (!u || u->index >= branches.size()) {
      return error(fmt::format("value is not a value of the writer's {}", describe_schema(*w)));
    }
    return resolve(*u->value, branches[u->index], *r, depth + 1);
  }
  if (r->kind() == SchemaKind::Union) {
    const auto& branches = r->get_if<UnionSchema>()->branches();
    for (std::size_t i = 0; i < branches.size(); ++i) {
      // The first match wins, not the closest: a written int against [null, long, int] becomes a
      // long at index 1. If the value then fails in that branch, later branches are not tried.
      if (matches(*w, branches[i], 0)) {
        return AvroValue::union_(static_cast<std::uint32_t>(i),
                                 VANDO_TRY(resolve(v, *w, branches[i], depth + 1)));
      }
    }
    return error(fmt::format("no branch of the reader's {} matches writer's {}",
                             describe_schema(*r), describe_schema(*w)));
  }
  // Past this check both sides are the same container type or a promotable pair, which is why the
  // get_if results below are used without null checks.
  if (!matches(*w, *r, 0)) return mismatch(*w, *r);

  const std::string_view rt = underlying(*r);
  if (rt == "record") return resolve_record(v, *w, *r, depth);
  if (rt == "array") {
    const auto* items = v.as_array();
    // The schemas agree, but the value itself may still not have the shape of its schema.
    if (!items) return mismatch(*w, *r);
    std::vector<AvroValue> out;
    out.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
      path.emplace_back(i);
      out.push_back(VANDO_TRY(resolve((*items)[i], w->get_if<ArraySchema>()->items(),
                                      r->get_if<ArraySchema>()->items(), depth + 1)));
      path.pop_back();
    }
    return AvroValue::array(std::move(out));
  }
  if (rt == "map") {
    if (v.kind() != ValueKind::Map) return mismatch(*w, *r);
    AvroValue::Entries out;
    out.reserve(v.as_entries()->size());
    for (const AvroValue::Entry& e : *v.as_entries()) {
      path.emplace_back(std::string_view(e.name));
      out.push_back({e.name, VANDO_TRY(resolve(e.value, w->get_if<MapSchema>()->values(),
                                               r->get_if<MapSchema>()->values(), depth + 1))});
      path.pop_back();
    }
    return AvroValue::map(std::move(out));
  }
  AvroValue plain = VANDO_TRY(resolve_plain(lower(v, *w), *w, *r));
  Result<AvroValue> lifted = lift(plain, *r);
  // lift() does not know the path, so its error is wrapped again to say where the value is.
  if (!lifted) return error(lifted.error().to_string());
  return lifted;
}

// Walks the reader's fields and searches the writer's for each, so a written field without a
// counterpart is never converted.
Result<AvroValue> Resolver::resolve_record(const AvroValue& v, const Schema& w, const Schema& r,
                                           int depth) {
  if (v.kind() != ValueKind::Record) return mismatch(w, r);
  const RecordSchema& wr = *w.get_if<RecordSchema>();
  const RecordSchema& rr = *r.get_if<RecordSchema>();
  AvroValue::Entries out;
  out.reserve(rr.fields.size());
  for (const RecordField& rf : rr.fields) {
    const RecordField* wf = nullptr;
    for (const RecordField& f : wr.fields) {
      bool same = f.name == rf.name;
      // The aliases are the reader's: its field `total` with alias `count` takes the writer's
      // `count`.
      for (const std::string& alias : rf.aliases) same = same || f.name == alias;
      if (same) {
        wf = &f;
        break;
      }
    }
    // Pushed before the cases split, so that a missing field or a failing default is also reported
    // under its name.
    path.emplace_back(std::string_view(rf.name));
    if (wf) {
      // The value is fetched under the writer's name and stored under the reader's.
      const AvroValue* fv = v.field(wf->name);
      if (!fv) return error(fmt::format("the written record lacks field '{}'", wf->name));
      out.push_back({rf.name, VANDO_TRY(resolve(*fv, wf->type, rf.type, depth + 1))});
    } else if (rf.default_value) {
      // The default is built directly as a value of the reader's type, with the reader's named
      // types, so it does not go through resolve().
      Result<AvroValue> d = value_from_default(*rf.default_value, rf.type, rtypes);
      if (!d) return error(d.error().to_string());
      out.push_back({rf.name, std::move(*d)});
    } else {
      return error(fmt::format(
          "the writer's record '{}' has no field '{}' and the reader's field has no default",
          wr.name.fullname(), rf.name));
    }
    path.pop_back();
  }
  return AvroValue::record(std::move(out));
}

}  // namespace

Result<AvroValue> resolve(const AvroValue& written, const Schema& writer, const Schema& reader) {
  NamedTypes wtypes = collect_named_types(writer);
  NamedTypes rtypes = collect_named_types(reader);
  // The tables are locals of this call, and the Resolver that refers to them ends with it.
  Resolver resolver{wtypes, rtypes, {}};
  return resolver.resolve(written, writer, reader, 0);
}

}  // namespace vando::avro
