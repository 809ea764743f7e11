/*
 * Writes and reads the one-entry map that names a schema's kind, and stops a value from being
 * decoded under a writer of another kind. Writing runs from Serialize through
 * serialize_schema_inner, which passes on the key and a type-erased body that calls the kind's
 * registry entry. Reading runs from read_dyn_schema into DynSchemaMapVisitor, which looks the key
 * up in the registry, lets the entry it finds read the body and leaves the outcome in `value`.
 * Deserialize builds on that and turns an unregistered kind into an error.
 */
#include "vando/schema/dyn_schema.h"

#include <fmt/format.h>

#include <vector>

#include "vando/schema/schema_registry.h"
#include "vando/serde/de_error.h"
#include "vando/serde/impls.h"

namespace vando::schema {

namespace {

using serde::DeError;

// The one entry of the envelope: key then the kind's serialised schema.
class EnvelopeEntry {
 public:
  EnvelopeEntry(std::string_view name, serde::SerRef schema) : name_(name), schema_(schema) {}
  Result<void> write(serde::Serializer& s) const {
    serde::SerializeMap* map = VANDO_TRY(s.serialize_map(1));
    VANDO_TRY(map->serialize_entry(name_, schema_));
    return map->end();
  }

 private:
  std::string_view name_;
  serde::SerRef schema_;
};

}  // namespace

Result<void> serialize_schema_inner(std::string_view name, serde::SerRef schema,
                                    serde::Serializer& s) {
  return EnvelopeEntry(name, schema).write(s);
}

VANDOError as_reader_error(VANDOError error) {
  if (error.is<DeError>()) return error;
  return VANDOError(DeError::custom(error.to_string()));
}

Result<AnyRecord> DynSchema::deserialize_value(serde::Deserializer& d,
                                               const DynSchema& writer) const {
  // Kinds are compared by the address of their entry, not by name. The check comes first because
  // the entry's operation needs both schemas to be of its own kind.
  if (writer.entry_ != entry_) {
    return fail(
        DeError::invalid_value(serde::Unexpected::str(writer.kind_name()),
                               fmt::format("a value stored under a '{}' schema", kind_name())));
  }
  return entry_->deserialize_value(inner(), d, writer.inner());
}

void DynSchema::debug(std::string& out) const {
  out.append("DynSchema { inner: ");
  entry_->debug_schema(inner(), out);
  out.append(" }");
}

std::string DynSchemaMapVisitor::expecting() const {
  if (expected_) {
    return fmt::format(
        "a map with one entry, the key being '{}' and the value being the serialised schema",
        *expected_);
  }
  return "a map with one entry, the key being the schema-type and the value being the "
         "serialised schema";
}

Result<void> DynSchemaMapVisitor::visit_map(serde::MapAccess& map) {
  // An announced size of 0 or 2 fails here before any key is read, so the missing-field error
  // below is left to readers that announce nothing, or 1, and then yield no key.
  if (auto hint = map.size_hint(); hint && *hint != 1) return fail(invalid_length(*hint));
  std::optional<std::string> key = VANDO_TRY(map.next_key<std::string>());
  if (!key) return fail(DeError::missing_field("schema-type"));
  // Checked before the lookup, so with an expected kind a different key fails whether or not it is
  // registered.
  if (expected_ && *key != *expected_) {
    return fail(DeError::invalid_value(serde::Unexpected::str(*key), *expected_));
  }
  const SchemaKindEntry* entry = SchemaRegistry::lookup(*key);
  // Held locally and moved to `value` only after the entry count passes, so a map that fails
  // leaves `value` untouched.
  std::optional<DynSchemaOrUnknown> out;
  if (entry == nullptr) {
    // A reader that cannot skip (not self-describing) leaves the value unread; the outcome
    // stands either way and the caller decides what to do with the rest of its input.
    (void)map.next_value([](serde::Deserializer& d) { return serde::skip_item(d); });
    value.emplace(UnknownSchemaKind{std::move(*key)});
    return {};
  }
  VANDO_TRY(map.next_value([&](serde::Deserializer& d) -> Result<void> {
    Result<DynSchema> schema = entry->deserialize_schema(d);
    if (!schema) return std::unexpected(as_reader_error(std::move(schema).error()));
    out.emplace(std::move(*schema));
    return {};
  }));
  // Readers that do not announce their size: count what follows the one entry.
  const std::size_t count = 1 + VANDO_TRY(serde::skip_remaining_entries(map));
  // The count starts at 1 for the entry already read: two more entries give 3 and the error
  // reports length 3.
  if (count != 1) return fail(invalid_length(count));
  value = std::move(out);
  return {};
}

Result<DynSchemaOrUnknown> read_dyn_schema(serde::Deserializer& d,
                                           std::optional<std::string_view> expected_kind) {
  DynSchemaMapVisitor v(expected_kind);
  VANDO_TRY(d.deserialize_map(v));
  return std::move(*v.value);
}

}  // namespace vando::schema

vando::Result<void> vando::serde::Serialize<vando::schema::DynSchema>::serialize(
    const vando::schema::DynSchema& schema, Serializer& s) {
  const schema::SchemaKindEntry& entry = schema.entry();
  const schema::SchemaRef inner = schema.inner();
  struct Inner {
    const schema::SchemaKindEntry* entry;
    schema::SchemaRef schema;
  } obj{&entry, inner};
  // The lambda captures nothing and reaches the entry and schema through `p`, so `obj` must stay
  // alive until the write below returns.
  serde::SerRef ref(&obj, [](const void* p, Serializer& w) -> Result<void> {
    const auto* o = static_cast<const Inner*>(p);
    return o->entry->serialize_schema(o->schema, w);
  });
  return schema::serialize_schema_inner(entry.name, ref, s);
}

vando::Result<vando::schema::DynSchema>
vando::serde::Deserialize<vando::schema::DynSchema>::deserialize(Deserializer& d) {
  schema::DynSchemaOrUnknown r = VANDO_TRY(schema::read_dyn_schema(d));
  if (auto* unknown = std::get_if<schema::UnknownSchemaKind>(&r)) {
    std::vector<std::string_view> names = schema::SchemaRegistry::names();
    return fail(DeError::unknown_variant(unknown->key, names));
  }
  return std::move(std::get<schema::DynSchema>(r));
}
