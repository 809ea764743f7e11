/*
 * Turns a JSON tree into an Avro value by walking the tree and its schema together. json_to_value
 * starts a Converter at depth 0, and its convert resolves references, switches on the stored kind
 * and recurses through arrays, maps, records and unions with depth + 1. A failure travels up as a
 * JsonMismatch: the reason is set where the datum stops fitting, and the path grows at its front
 * as the calls return. The form is passed down unchanged, except that an absent field's default is
 * converted as FieldDefault. Filling in defaults also uses a stack and a counter kept in the
 * Converter, which stop defaults that recurse or grow too far.
 */
#include "vando/avro/json_to_value.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vando/avro/byte_string.h"
#include "vando/avro/integer_kinds.h"
#include "vando/avro/validate.h"
#include "vando/avro/value_error.h"

namespace vando::avro {

namespace {

using Bytes = AvroValue::Bytes;
using Converted = Result<AvroValue, JsonMismatch>;

// The path starts empty because the place of failure does not know where it sits; the enclosing
// array, map and record steps add their parts through within.
std::unexpected<JsonMismatch> mismatch(std::string reason) {
  return std::unexpected(JsonMismatch{std::string(), std::move(reason)});
}

// `m` with `part` (a field name, "[2]" or "[\"k\"]") put in front of its path.
std::unexpected<JsonMismatch> within(std::string_view part, JsonMismatch m) {
  // The path is built from the inside out. For "items[2].name" the record gives "name", the array
  // puts "[2]" in front with a dot to make "[2].name", and the outer record puts "items" in front
  // without a dot, because the path now begins with '['.
  if (m.path.empty()) {
    m.path = part;
  } else {
    m.path.insert(0, m.path.front() == '[' ? std::string(part) : fmt::format("{}.", part));
  }
  return std::unexpected(std::move(m));
}

// What a default of `schema` must be, for "expected ..., found ..." (refs already followed).
std::string default_expectation(const Schema& schema) {
  // The fixed test has to come before the switch, since decimal and uuid can sit on a fixed as
  // well and then need its size in the message: a decimal on a fixed of 8 gives "a string of 8
  // code points 0-255".
  if (const FixedSchema* f = schema.fixed()) {
    return fmt::format("a string of {} code points 0-255", f->size);
  }
  switch (stored_as(schema.kind())) {
    case SchemaKind::Null:
      return "null";
    case SchemaKind::Boolean:
      return "a boolean";
    case SchemaKind::Int:
      return "an int";
    case SchemaKind::Long:
      return "a long";
    case SchemaKind::Float:
    case SchemaKind::Double:
      return "a number";
    case SchemaKind::String:
      return "a string";
    case SchemaKind::Uuid:
      return "a uuid string";  // on a string: on a fixed, handled above
    case SchemaKind::Bytes:
    case SchemaKind::Decimal:
      return "a string of code points 0-255";  // on bytes, as above
    case SchemaKind::Enum:
      return fmt::format("a symbol of enum '{}'", schema.get_if<EnumSchema>()->name.fullname());
    case SchemaKind::Array:
      return "an array";
    case SchemaKind::Map:
    case SchemaKind::Record:
      return "an object";
    default:
      return describe_schema(schema);
  }
}

// Holds the state of one conversion. The named types are kept by reference, so they must outlive
// the Converter, and the two other members matter only while defaults are being filled in.
class Converter {
 public:
  explicit Converter(const NamedTypes& types) : types_(types) {}

  // Converts one value. `declared` may be a reference, so the code after the lookup uses the
  // resolved `schema`, whose kind and fixed size can be asked for directly. `depth` is the number
  // of arrays, maps, records and unions around this value.
  Converted convert(const JsonValue& j, const Schema& declared, int depth, JsonForm form) {
    const Schema* def = follow_ref(declared, types_);
    if (def == nullptr) {
      return mismatch(fmt::format("undefined name '{}'", printable(declared.name()->fullname())));
    }
    const Schema& schema = *def;
    // The first test short-circuits, so values are counted only while a left-out field is being
    // filled in. A filled-in default that is an array of three ints adds 4: one for the array and
    // one for each item.
    if (!filling_.empty() && ++filled_ > kMaxDefaultFill) {
      return mismatch(fmt::format("the fields left out of the default add more than {} values",
                                  kMaxDefaultFill));
    }
    // Switching on the stored kind lets a logical type on int or long share the range checks of
    // its underlying type, while schema.kind() still tells the two apart where the value is built.
    switch (stored_as(schema.kind())) {
      case SchemaKind::Null:
        if (!j.is_null()) return expected(schema, j, form);
        return AvroValue::null();
      case SchemaKind::Boolean:
        if (auto b = j.as_bool()) return AvroValue::boolean(*b);
        return expected(schema, j, form);
      case SchemaKind::Int: {
        // as_int yields 64 bits, so the narrower range is checked here: 2147483647 passes and
        // 2147483648 is a mismatch rather than being cut down.
        std::optional<std::int64_t> i = j.as_int();
        if (!i || *i < std::numeric_limits<std::int32_t>::min() ||
            *i > std::numeric_limits<std::int32_t>::max()) {
          return expected(schema, j, form);
        }
        // The lookup uses the schema's own kind, not the stored one, so that a date does not come
        // out as a plain int.
        return integer_kind(schema.kind())->value(*i);
      }
      case SchemaKind::Long: {
        std::optional<std::int64_t> l = j.as_int();
        // An integer above the signed 64-bit range, such as 9223372036854775808, is held as
        // unsigned, so as_int returns nothing and it is refused.
        if (!l) return expected(schema, j, form);
        return integer_kind(schema.kind())->value(*l);
      }
      case SchemaKind::Float:
      case SchemaKind::Double: {
        std::optional<double> d = floating(j, form);
        if (!d) return expected(schema, j, form);
        if (schema.kind() == SchemaKind::Float) return AvroValue::float_(static_cast<float>(*d));
        return AvroValue::double_(*d);
      }
      case SchemaKind::String:
        if (const std::string* s = j.as_string()) return AvroValue::string(*s);
        return expected(schema, j, form);
      case SchemaKind::Bytes:
        return AvroValue::bytes(VANDO_TRY(byte_string(j, schema, std::nullopt, form)));
      case SchemaKind::Fixed:
        return AvroValue::fixed(VANDO_TRY(byte_string(j, schema, schema.fixed()->size, form)));
      case SchemaKind::Decimal: {
        const FixedSchema* fixed = schema.fixed();
        // An empty size means the decimal is on bytes, where each length is accepted; on a fixed
        // the length must match exactly.
        std::optional<std::size_t> size;
        if (fixed != nullptr) size = fixed->size;
        return AvroValue::decimal(VANDO_TRY(byte_string(j, schema, size, form)));
      }
      case SchemaKind::Uuid:
        return uuid(j, schema, form);
      case SchemaKind::Duration: {
        Bytes b = VANDO_TRY(byte_string(j, schema, std::size_t{12}, form));
        // Reads four bytes with the lowest first: 01 02 00 00 gives 1 + 2 * 256 = 513. Each byte
        // is widened to 32 unsigned bits before the shift, because a byte of 128 or more shifted
        // by 24 would not fit a signed int.
        auto le32 = [&](std::size_t at) {
          return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
                 (static_cast<std::uint32_t>(b[at + 2]) << 16) |
                 (static_cast<std::uint32_t>(b[at + 3]) << 24);
        };
        // The fixed length of 12 checked above is what makes the reads at offsets 0, 4 and 8 stay
        // within the bytes.
        return AvroValue::duration({le32(0), le32(4), le32(8)});
      }
      case SchemaKind::Enum: {
        const EnumSchema& e = *schema.get_if<EnumSchema>();
        const std::string* s = j.as_string();
        if (s == nullptr) return expected(schema, j, form);
        // The position of the symbol in the declaration becomes the enum's index, so with symbols
        // A, B, C the string "B" gives index 1. The comparison is exact, including letter case.
        for (std::size_t i = 0; i < e.symbols.size(); ++i) {
          if (e.symbols[i] == *s) return AvroValue::enum_(static_cast<std::uint32_t>(i), *s);
        }
        if (form == JsonForm::FieldDefault) return expected(schema, j, form);
        return mismatch(fmt::format("unknown symbol \"{}\" of enum '{}'", printable(*s),
                                    printable(e.name.fullname())));
      }
      case SchemaKind::Array: {
        const JsonValue::Array* a = j.as_array();
        if (a == nullptr) return expected(schema, j, form);
        // The depth is tested before any item is converted, which bounds the recursion on deeply
        // nested input.
        VANDO_TRY(enter(depth));
        const Schema& items = schema.get_if<ArraySchema>()->items();
        std::vector<AvroValue> out;
        out.reserve(a->size());
        for (std::size_t i = 0; i < a->size(); ++i) {
          Converted item = convert((*a)[i], items, depth + 1, form);
          // The first item that fails ends the conversion, and its index goes in front of whatever
          // path the item already reported.
          if (!item) return within(fmt::format("[{}]", i), std::move(item).error());
          out.push_back(std::move(*item));
        }
        return AvroValue::array(std::move(out));
      }
      case SchemaKind::Map: {
        const JsonValue::Object* o = j.as_object();
        if (o == nullptr) return expected(schema, j, form);
        VANDO_TRY(enter(depth));
        const Schema& values = schema.get_if<MapSchema>()->values();
        AvroValue::Entries out;
        out.reserve(o->size());
        for (const JsonValue::Member& m : *o) {
          Converted value = convert(m.value, values, depth + 1, form);
          if (!value) return within(fmt::format("[\"{}\"]", m.key), std::move(value).error());
          // Entries keep the order of the JSON object, and keys are copied because the input is
          // const.
          out.push_back({m.key, std::move(*value)});
        }
        return AvroValue::map(std::move(out));
      }
      case SchemaKind::Record:
        return record(j, schema, depth, form);
      case SchemaKind::Union:
        // Only here does the form choose between two shapes of input: the bare value of the first
        // branch, or an object that names its branch.
        if (form == JsonForm::FieldDefault) return first_branch(j, schema, depth);
        return named_branch(j, schema, depth);
      case SchemaKind::Ref:
        break;  // followed above
      default:  // the logical types on int and long: stored_as gave Int or Long
        break;
    }
    return expected(schema, j, form);
  }

 private:
  // Builds the general mismatch message in the wording of the form. `schema` must already be
  // resolved, as default_expectation looks at the kind itself.
  static std::unexpected<JsonMismatch> expected(const Schema& schema, const JsonValue& j,
                                                JsonForm form) {
    return mismatch(fmt::format(
        "expected {}, found {}",
        form == JsonForm::FieldDefault ? default_expectation(schema) : describe_schema(schema),
        j.description()));
  }

  // Called by containers and unions but not by scalars, so a scalar may still sit at depth
  // kMaxValueDepth where an array would be refused.
  static Result<void, JsonMismatch> enter(int depth) {
    if (depth >= kMaxValueDepth) {
      return mismatch(fmt::format("nesting deeper than {} levels", kMaxValueDepth));
    }
    return {};
  }

  static std::optional<double> floating(const JsonValue& j, JsonForm form) {
    // Integers count as numbers too, so 3 is accepted for a double and becomes 3.0. The strings
    // are looked at only when the value is not a number.
    if (auto d = j.as_number()) return d;
    const std::string* s = j.as_string();
    if (form == JsonForm::FieldDefault || s == nullptr) return std::nullopt;
    if (*s == kJsonNaN) return std::numeric_limits<double>::quiet_NaN();
    if (*s == kJsonInfinity) return std::numeric_limits<double>::infinity();
    if (*s == kJsonMinusInfinity) return -std::numeric_limits<double>::infinity();
    return std::nullopt;
  }

  // The bytes of a string of code points 0-255; `size` bytes exactly when given.
  static Result<Bytes, JsonMismatch> byte_string(const JsonValue& j, const Schema& schema,
                                                 std::optional<std::size_t> size, JsonForm form) {
    const std::string* s = j.as_string();
    if (s == nullptr) return expected(schema, j, form);
    // On failure the result carries the code point that does not fit a byte, for use in the
    // message. U+00FF becomes the byte 255, while U+0100 is refused.
    std::expected<Bytes, char32_t> bytes = code_points_to_bytes(*s);
    if (!bytes) {
      if (form == JsonForm::FieldDefault) return expected(schema, j, form);
      return mismatch(
          fmt::format("character U+{:04X} in a string of bytes for {} (bytes are U+0000-U+00FF)",
                      static_cast<std::uint32_t>(bytes.error()), describe_schema(schema)));
    }
    // The size is compared after decoding, since the string's own length can differ: U+00FF takes
    // two bytes in UTF-8 but stands for one byte here.
    if (size && bytes->size() != *size) {
      if (form == JsonForm::FieldDefault) return expected(schema, j, form);
      return mismatch(fmt::format("expected {} bytes for {}, found {}", *size,
                                  describe_schema(schema), bytes->size()));
    }
    return std::move(*bytes);
  }

  // A uuid: its text on a string, its 16 bytes on a fixed.
  static Converted uuid(const JsonValue& j, const Schema& schema, JsonForm form) {
    if (const FixedSchema* fixed = schema.fixed()) {
      Bytes b = VANDO_TRY(byte_string(j, schema, fixed->size, form));
      // byte_string has only matched the declared size of the fixed. The span below needs exactly
      // 16 bytes, so a fixed of another size has to stop here.
      if (b.size() != 16) return expected(schema, j, form);
      return AvroValue::uuid(format_uuid(std::span<const std::uint8_t, 16>(b.data(), 16)));
    }
    const std::string* s = j.as_string();
    if (s == nullptr) return expected(schema, j, form);
    // The parse serves only as a check; the text is passed on as it was written, not reformatted.
    if (!parse_uuid(*s)) {
      if (form == JsonForm::FieldDefault) return expected(schema, j, form);
      return mismatch(fmt::format("invalid uuid \"{}\"", printable(*s)));
    }
    return AvroValue::uuid(*s);
  }

  // Builds the entries by going through the schema's fields and looking each one up in the object,
  // which is why the result has schema order whatever the order of the JSON members.
  Converted record(const JsonValue& j, const Schema& schema, int depth, JsonForm form) {
    const RecordSchema& r = *schema.get_if<RecordSchema>();
    const JsonValue::Object* o = j.as_object();
    if (o == nullptr) return expected(schema, j, form);
    VANDO_TRY(enter(depth));
    // Unknown members are looked for before any field is converted, so they are reported ahead of
    // a bad value. A default skips this step, and its extra members are simply not looked up
    // below.
    if (form == JsonForm::Encoding) {
      for (const JsonValue::Member& m : *o) {
        bool known = false;
        for (const RecordField& f : r.fields) known = known || f.name == m.key;
        if (!known) {
          return mismatch(fmt::format("unknown field \"{}\" of record '{}'", printable(m.key),
                                      printable(r.name.fullname())));
        }
      }
    }
    AvroValue::Entries out;
    out.reserve(r.fields.size());
    for (const RecordField& f : r.fields) {
      const JsonValue* member = j.find(f.name);
      // A member that is present is converted even when it is null; the default applies only when
      // the name is absent. With neither a member nor a default, the record fails.
      Converted value = member            ? convert(*member, f.type, depth + 1, form)
                        : f.default_value ? fill(f, r, depth + 1, form)
                                          : missing(f, r, form);
      if (!value) return within(f.name, std::move(value).error());
      out.push_back({f.name, std::move(*value)});
    }
    return AvroValue::record(std::move(out));
  }

  // In the encoding the field name reaches the reader through the path that record adds. The
  // wording for defaults names the field itself, because fill passes on only the reason of a
  // failed default.
  static Converted missing(const RecordField& f, const RecordSchema& r, JsonForm form) {
    if (form == JsonForm::Encoding) return mismatch("missing field without a default");
    return mismatch(fmt::format("missing field '{}' of record '{}'", f.name, r.name.fullname()));
  }

  // The value of field `f` of record `r`, left out of the object: its default.
  Converted fill(const RecordField& f, const RecordSchema& r, int depth, JsonForm form) {
    // A separate Converter starts with depth 0, an empty stack and a zero count, so the result
    // does not depend on how deep the surrounding datum is or on defaults filled in earlier.
    if (form == JsonForm::Encoding) {
      // The default converts on its own, as the parser checked it.
      Converter own(types_);
      Converted value = own.convert(*f.default_value, f.type, 0, JsonForm::FieldDefault);
      if (!value) return mismatch(fmt::format("invalid default: {}", value.error().reason));
      return value;
    }
    // Fields are compared by address, so fields of the same name in different records are not
    // confused. Meeting a field that is still being filled means its default would expand without
    // end.
    for (const RecordField* outer : filling_) {
      if (outer == &f) {
        return mismatch(fmt::format("the default of field '{}' of record '{}' contains itself",
                                    f.name, r.name.fullname()));
      }
    }
    filling_.push_back(&f);
    // The result is held rather than returned at once, so that the field is popped on failure as
    // well as on success and the stack matches the calls in progress.
    Converted value = convert(*f.default_value, f.type, depth, JsonForm::FieldDefault);
    filling_.pop_back();
    return value;
  }

  // A field default of a union: a value of its first branch.
  Converted first_branch(const JsonValue& j, const Schema& schema, int depth) {
    const std::vector<Schema>& branches = schema.get_if<UnionSchema>()->branches();
    // This check must precede branches.front(), which has undefined behavior on an empty vector.
    if (branches.empty()) return mismatch("an empty union has no values");
    VANDO_TRY(enter(depth));
    // Index 0 is fixed, as no other branch is tried: for a union of null and int, the default null
    // is accepted and 5 is a mismatch.
    return AvroValue::union_(
        0, VANDO_TRY(convert(j, branches.front(), depth + 1, JsonForm::FieldDefault)));
  }

  // A union in the encoding: null for its null branch, else {"<branch key>": value}.
  Converted named_branch(const JsonValue& j, const Schema& schema, int depth) {
    const std::vector<Schema>& branches = schema.get_if<UnionSchema>()->branches();
    // A bare null is matched to the null branch wherever it stands in the union, and the index
    // records that position. It does not go through enter.
    if (j.is_null()) {
      for (std::size_t i = 0; i < branches.size(); ++i) {
        if (branches[i].kind() == SchemaKind::Null) {
          return AvroValue::union_(static_cast<std::uint32_t>(i), AvroValue::null());
        }
      }
      return expected(schema, j, JsonForm::Encoding);
    }
    const JsonValue::Object* o = j.as_object();
    if (o == nullptr || o->size() != 1) {
      return mismatch(
          fmt::format("expected {} as null or an object of one member naming the branch, found {}",
                      describe_schema(schema), j.description()));
    }
    const JsonValue::Member& m = o->front();
    for (std::size_t i = 0; i < branches.size(); ++i) {
      // The null branch is left out of the match, so {"null": null} is refused. For a union of
      // null and int, {"int": 5} matches at i = 1 and gives a union value of index 1 holding 5.
      if (branches[i].kind() != SchemaKind::Null && json_branch_key(branches[i]) == m.key) {
        VANDO_TRY(enter(depth));
        AvroValue inner = VANDO_TRY(convert(m.value, branches[i], depth + 1, JsonForm::Encoding));
        return AvroValue::union_(static_cast<std::uint32_t>(i), std::move(inner));
      }
    }
    return mismatch(
        fmt::format("no branch \"{}\" in {}", printable(m.key), describe_schema(schema)));
  }

  const NamedTypes& types_;
  // The fields whose defaults are being filled in, innermost last.
  std::vector<const RecordField*> filling_;
  // The values converted so far while filling_ was not empty.
  std::size_t filled_ = 0;
};

}  // namespace

// The name is asked for first because two record branches share the same Avro type name and could
// not be told apart by it.
std::string_view json_branch_key(const Schema& branch) noexcept {
  if (const Name* name = branch.name()) return name->fullname();
  return branch.avro_type();
}

// Each call makes its own Converter, so no counts or pending defaults carry over from one datum to
// the next.
Result<AvroValue, JsonMismatch> json_to_value(const JsonValue& json, const Schema& schema,
                                              const NamedTypes& types, JsonForm form) {
  Converter converter(types);
  return converter.convert(json, schema, 0, form);
}

}  // namespace vando::avro
