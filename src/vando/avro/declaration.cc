/*
 * Turns a schema tree into calls on a Serializer. write_in picks the shape by schema kind: a bare
 * string, a sequence, or a map gathered in an Attributes and then written in one go. Nested
 * schemas go in as SerRef callbacks that lead back into write_in, so the recursion runs through
 * the serializer. The enclosing namespace travels down as `space` and changes only on entering a
 * record's fields. Attributes and SerRef borrow what they are given, so the values sit in locals
 * that live until the write returns.
 */
#include "vando/avro/declaration.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "vando/format/binary_format.h"
#include "vando/serde/impls.h"

namespace vando::avro {

namespace {

using serde::Serializer;
using serde::SerRef;

// The keys are named objects because Attributes stores their addresses; a literal passed to add()
// would make a temporary string_view that is gone before write().
constexpr std::string_view kType = "type";
constexpr std::string_view kName = "name";
constexpr std::string_view kNamespace = "namespace";
constexpr std::string_view kDoc = "doc";
constexpr std::string_view kAliases = "aliases";
constexpr std::string_view kFields = "fields";
constexpr std::string_view kSymbols = "symbols";
constexpr std::string_view kDefault = "default";
constexpr std::string_view kOrder = "order";
constexpr std::string_view kSize = "size";
constexpr std::string_view kItems = "items";
constexpr std::string_view kValues = "values";
constexpr std::string_view kLogicalType = "logicalType";
constexpr std::string_view kPrecision = "precision";
constexpr std::string_view kScale = "scale";

// The attributes of one map, written in the order they were added. Values are borrowed: each
// must outlive write().
class Attributes {
 public:
  void add(const std::string_view& key, SerRef value) { entries_.emplace_back(&key, value); }

  Result<void> write(Serializer& s) const {
    // The count goes to the writer before the first entry, which is why the attributes are
    // collected first and not written as they are found.
    serde::SerializeMap* map = VANDO_TRY(s.serialize_map(entries_.size()));
    for (const auto& [key, value] : entries_) VANDO_TRY(map->serialize_entry(*key, value));
    return map->end();
  }
  // Lets a whole map stand as one element of a sequence, as write_fields needs. Only `this` is
  // kept, so the object must stay in place until the element is written.
  SerRef ref() const {
    return SerRef(this, [](const void* p, Serializer& s) {
      return static_cast<const Attributes*>(p)->write(s);
    });
  }

 private:
  std::vector<std::pair<const std::string_view*, SerRef>> entries_;
};

// A schema written inside a named type whose namespace is `space`.
struct InSpace {
  const Schema* schema;
  std::string_view space;
};

Result<void> write_in(const Schema& schema, std::string_view space, Serializer& s);

SerRef ref(const InSpace& in) {
  return SerRef(&in, [](const void* p, Serializer& s) {
    const auto* in = static_cast<const InSpace*>(p);
    return write_in(*in->schema, in->space, s);
  });
}

// The attributes common to named types; the texts are kept here for as long as the map is.
struct Named {
  Named(std::string_view type, const Name& name, const std::vector<Name>& aliases)
      : type(type), name(name.name()), space(name.space()) {
    // Aliases go out as full names, so they read the same whatever namespace encloses them.
    // `this->` is needed as the parameter hides the member.
    for (const Name& a : aliases) this->aliases.push_back(a.fullname());
  }

  // Adds references to this object's own members, so the Named must outlive the write of `a`.
  // `enclosing` is the namespace around the type: a type of namespace x inside a record of x gets
  // no namespace attribute, inside a record of y it does.
  void add_to(Attributes& a, const std::optional<std::string>& doc,
              std::string_view enclosing) const {
    a.add(kType, type);
    a.add(kName, name);
    if (space != enclosing) a.add(kNamespace, space);
    if (doc) a.add(kDoc, *doc);
    if (!aliases.empty()) a.add(kAliases, aliases);
  }

  std::string_view type;
  std::string_view name;
  std::string_view space;
  std::vector<std::string_view> aliases;
};

// A fixed, alone or under a logical type (`logical` is the schema's kind; `decimal` its decimal
// attributes, if any).
Result<void> write_fixed(const FixedSchema& f, std::string_view space, SchemaKind logical,
                         const DecimalSchema* decimal, Serializer& s) {
  Named named("fixed", f.name, f.aliases);
  // Locals, because the attributes borrow them until a.write() at the end. Without a decimal,
  // precision and scale are 0 and are not added.
  std::uint64_t size = f.size;
  std::string_view logical_type = logical_type_name(logical);
  std::uint64_t precision = decimal ? decimal->precision : 0;
  std::uint64_t scale = decimal ? decimal->scale : 0;
  Attributes a;
  named.add_to(a, f.doc, space);
  a.add(kSize, size);
  if (!logical_type.empty()) a.add(kLogicalType, logical_type);
  if (decimal) {
    a.add(kPrecision, precision);
    a.add(kScale, scale);
  }
  return a.write(s);
}

Result<void> write_fields(const std::vector<RecordField>& fields, std::string_view space,
                          Serializer& s) {
  serde::SerializeSeq* seq = VANDO_TRY(s.serialize_seq(fields.size()));
  for (const RecordField& f : fields) {
    InSpace type{&f.type, space};
    std::string_view order = field_order_name(f.order);
    Attributes a;
    a.add(kName, f.name);
    a.add(kType, ref(type));
    if (f.doc) a.add(kDoc, *f.doc);
    // Tests whether a default is present, not what it is, so a default that is itself null or
    // false is written too.
    if (f.default_value) a.add(kDefault, *f.default_value);
    if (f.order != FieldOrder::Ascending) a.add(kOrder, order);
    if (!f.aliases.empty()) a.add(kAliases, f.aliases);
    VANDO_TRY(seq->serialize_element(a.ref()));
  }
  return seq->end();
}

Result<void> write_in(const Schema& schema, std::string_view space, Serializer& s) {
  std::string_view type = schema.avro_type();
  std::string_view logical_type = logical_type_name(schema.kind());
  switch (schema.kind()) {
    case SchemaKind::Null:
    case SchemaKind::Boolean:
    case SchemaKind::Int:
    case SchemaKind::Long:
    case SchemaKind::Float:
    case SchemaKind::Double:
    case SchemaKind::Bytes:
    case SchemaKind::String:
      return s.serialize_str(type);
    case SchemaKind::Date:
    case SchemaKind::TimeMillis:
    case SchemaKind::TimeMicros:
    case SchemaKind::TimestampMillis:
    case SchemaKind::TimestampMicros:
    case SchemaKind::LocalTimestampMillis:
    case SchemaKind::LocalTimestampMicros: {
      Attributes a;
      a.add(kType, type);
      a.add(kLogicalType, logical_type);
      return a.write(s);
    }
    case SchemaKind::Uuid: {
      const UuidSchema& u = *schema.get_if<UuidSchema>();
      if (u.fixed) return write_fixed(*u.fixed, space, schema.kind(), nullptr, s);
      Attributes a;
      a.add(kType, type);
      a.add(kLogicalType, logical_type);
      return a.write(s);
    }
    case SchemaKind::Decimal: {
      const DecimalSchema& d = *schema.get_if<DecimalSchema>();
      if (d.fixed) return write_fixed(*d.fixed, space, schema.kind(), &d, s);
      std::uint64_t precision = d.precision;
      std::uint64_t scale = d.scale;
      Attributes a;
      a.add(kType, type);
      a.add(kLogicalType, logical_type);
      a.add(kPrecision, precision);
      a.add(kScale, scale);
      return a.write(s);
    }
    case SchemaKind::Duration:
      return write_fixed(schema.get_if<DurationSchema>()->fixed, space, schema.kind(), nullptr, s);
    case SchemaKind::Fixed:
      return write_fixed(*schema.get_if<FixedSchema>(), space, schema.kind(), nullptr, s);
    case SchemaKind::Array: {
      // Arrays, maps and unions have no namespace of their own, so the enclosing one is handed on
      // unchanged.
      InSpace items{&schema.get_if<ArraySchema>()->items(), space};
      Attributes a;
      a.add(kType, type);
      a.add(kItems, ref(items));
      return a.write(s);
    }
    case SchemaKind::Map: {
      InSpace values{&schema.get_if<MapSchema>()->values(), space};
      Attributes a;
      a.add(kType, type);
      a.add(kValues, ref(values));
      return a.write(s);
    }
    case SchemaKind::Union: {
      const std::vector<Schema>& branches = schema.get_if<UnionSchema>()->branches();
      serde::SerializeSeq* seq = VANDO_TRY(s.serialize_seq(branches.size()));
      for (const Schema& b : branches) {
        InSpace branch{&b, space};
        VANDO_TRY(seq->serialize_element(ref(branch)));
      }
      return seq->end();
    }
    case SchemaKind::Record: {
      const RecordSchema& r = *schema.get_if<RecordSchema>();
      Named named(type, r.name, r.aliases);
      // The callback captures nothing and gets its record through the void pointer. It passes the
      // record's own namespace, not the enclosing `space`, so types in the fields are compared
      // with the namespace they are nested in.
      struct Fields {
        const RecordSchema* record;
      } fields{&r};
      Attributes a;
      named.add_to(a, r.doc, space);
      a.add(kFields, SerRef(&fields, [](const void* p, Serializer& s) {
              const RecordSchema& r = *static_cast<const Fields*>(p)->record;
              return write_fields(r.fields, r.name.space(), s);
            }));
      return a.write(s);
    }
    case SchemaKind::Enum: {
      const EnumSchema& e = *schema.get_if<EnumSchema>();
      Named named(type, e.name, e.aliases);
      Attributes a;
      named.add_to(a, e.doc, space);
      a.add(kSymbols, e.symbols);
      if (e.default_symbol) a.add(kDefault, *e.default_symbol);
      return a.write(s);
    }
    case SchemaKind::Ref:
      return s.serialize_str(schema.get_if<RefSchema>()->name.fullname());
  }
  // The switch has no default label, so a compiler can warn when a new SchemaKind is not handled;
  // such a kind would end up here as its bare type name.
  return s.serialize_str(type);
}

}  // namespace

Result<void> write_declaration(const Schema& schema, serde::Serializer& s) {
  return write_in(schema, "", s);
}

Result<std::string> declaration_json(const Schema& schema) {
  format::Bytes bytes = VANDO_TRY(format::JsonBinaryFormat{}.serialise(schema));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace vando::avro

// A member of a vando::serde template cannot be defined inside vando::avro, hence the qualified
// name out here. It lets a Schema be handed to a writer like other values of the data model.
vando::Result<void> vando::serde::Serialize<vando::avro::Schema>::serialize(
    const vando::avro::Schema& schema, Serializer& s) {
  return avro::write_declaration(schema, s);
}
