/*
 * Walks a schema tree into a table from full name to defining node, which follow_ref() then uses
 * to turn a reference into its definition.
 */
#include "vando/avro/named_types.h"

namespace vando::avro {

namespace {

void collect(const Schema& s, NamedTypes& out) {
  if (s.kind() != SchemaKind::Ref) {
    if (const Name* name = s.name()) out.emplace(name->fullname(), &s);
  }
  switch (s.kind()) {
    case SchemaKind::Array:
      collect(s.get_if<ArraySchema>()->items(), out);
      return;
    case SchemaKind::Map:
      collect(s.get_if<MapSchema>()->values(), out);
      return;
    case SchemaKind::Union:
      for (const Schema& b : s.get_if<UnionSchema>()->branches()) collect(b, out);
      return;
    case SchemaKind::Record:
      for (const RecordField& f : s.get_if<RecordSchema>()->fields) collect(f.type, out);
      return;
    // A Ref ends the walk here, so a recursive record does not loop.
    default:
      return;
  }
}

}  // namespace

NamedTypes collect_named_types(const Schema& root) {
  NamedTypes out;
  collect(root, out);
  return out;
}

// One lookup is enough because collect() enters no Ref in the table. Callers must handle the null
// result.
const Schema* follow_ref(const Schema& schema, const NamedTypes& types) noexcept {
  if (schema.kind() != SchemaKind::Ref) return &schema;
  auto it = types.find(schema.get_if<RefSchema>()->name.fullname());
  return it == types.end() ? nullptr : it->second;
}

}  // namespace vando::avro
