/*
 * Rewrites a schema tree in two passes that share one map keyed by full name. The first pass,
 * collect, records each definition and fails if a name comes back with a different one. The
 * second, replace, rebuilds the tree and uses the counts left in the map to tell a definition
 * still to be kept from a repeat. The order matters: replace relies on a fully filled map whose
 * repeats have been found equal.
 */
#include "vando/avro/deduplicate.h"

#include <map>
#include <utility>
#include <vector>

namespace vando::avro {

namespace {

using avro::Schema;
using avro::SchemaKind;
using Kind = DeduplicateSchemaError::Kind;

// The full name a node defines (record, enum, fixed, or a logical type on a fixed), or null.
const avro::Name* defined_name(const Schema& s) {
  return s.kind() == SchemaKind::Ref ? nullptr : s.name();
}

struct Definition {
  Schema schema;
  std::size_t count = 0;  // 0 once the replace pass has kept the first occurrence
};

using Definitions = std::map<std::string, Definition, std::less<>>;

// The root is depth 0, so a node at depth 128 is still accepted and one at 129 fails. A repeated
// definition is compared with the first and then walked again like any other node.
Result<void> collect(const Schema& s, Definitions& defs, int depth) {
  if (depth > kMaxDeduplicateDepth) return fail(DeduplicateSchemaError(Kind::TooDeep));
  if (const avro::Name* name = defined_name(s)) {
    auto [it, fresh] = defs.try_emplace(name->fullname(), Definition{s, 1});
    if (!fresh) {
      // try_emplace leaves an existing entry alone, so every repeat is compared with the
      // definition met first, not with the previous repeat.
      if (!(it->second.schema == s)) {
        return fail(DeduplicateSchemaError(Kind::MultiplyDefined, name->fullname()));
      }
      ++it->second.count;
    }
  }
  switch (s.kind()) {
    case SchemaKind::Array:
      return collect(s.get_if<avro::ArraySchema>()->items(), defs, depth + 1);
    case SchemaKind::Map:
      return collect(s.get_if<avro::MapSchema>()->values(), defs, depth + 1);
    case SchemaKind::Union:
      for (const Schema& b : s.get_if<avro::UnionSchema>()->branches()) {
        VANDO_TRY(collect(b, defs, depth + 1));
      }
      return {};
    case SchemaKind::Record:
      for (const avro::RecordField& f : s.get_if<avro::RecordSchema>()->fields) {
        VANDO_TRY(collect(f.type, defs, depth + 1));
      }
      return {};
    default:
      return {};
  }
}

Result<Schema> replace(const Schema& s, Definitions& defs, int depth) {
  if (depth > kMaxDeduplicateDepth) return fail(DeduplicateSchemaError(Kind::TooDeep));
  if (const avro::Name* name = s.name()) {
    auto it = defs.find(name->fullname());
    if (it != defs.end()) {
      // Returns before the switch, so the children of a repeat are not rebuilt. For a record with
      // two fields of the same enum, collect leaves count 2; the first field sets it to 0 and
      // keeps the enum, the second finds 0 and gets a reference.
      if (it->second.count == 0) return Schema(avro::RefSchema{*name});
      // Cleared before the children are visited, so an occurrence of the same name inside its own
      // definition already becomes a reference.
      it->second.count = 0;
    }
  }
  switch (s.kind()) {
    case SchemaKind::Array: {
      Schema items = VANDO_TRY(replace(s.get_if<avro::ArraySchema>()->items(), defs, depth + 1));
      return Schema(avro::ArraySchema(std::move(items)));
    }
    case SchemaKind::Map: {
      Schema values = VANDO_TRY(replace(s.get_if<avro::MapSchema>()->values(), defs, depth + 1));
      return Schema(avro::MapSchema(std::move(values)));
    }
    case SchemaKind::Union: {
      std::vector<Schema> branches;
      for (const Schema& b : s.get_if<avro::UnionSchema>()->branches()) {
        branches.push_back(VANDO_TRY(replace(b, defs, depth + 1)));
      }
      // make returns a Result, so a refusal of the rebuilt branches is passed on to the caller.
      return Schema(VANDO_TRY(avro::UnionSchema::make(std::move(branches))));
    }
    case SchemaKind::Record: {
      // Works on a copy, so everything but the field types carries over and the input schema stays
      // unchanged.
      avro::RecordSchema record = *s.get_if<avro::RecordSchema>();
      for (avro::RecordField& f : record.fields)
        f.type = VANDO_TRY(replace(f.type, defs, depth + 1));
      return Schema(std::move(record));
    }
    default:
      return s;
  }
}

}  // namespace

void DeduplicateSchemaError::display(std::string& out) const {
  switch (kind_) {
    case Kind::MultiplyDefined:
      out.append("multiply-defined schema");
      return;
    case Kind::TooDeep:
      // The number is kMaxDeduplicateDepth spelled out in the text; change both together.
      out.append("schema nested deeper than 128 levels");
      return;
  }
}

void DeduplicateSchemaError::debug(std::string& out) const {
  switch (kind_) {
    case Kind::MultiplyDefined:
      out.append("MultiplyDefined { name: ");
      debug_quoted(out, name_);
      out.append(" }");
      return;
    case Kind::TooDeep:
      out.append("TooDeep");
      return;
  }
}

Result<avro::Schema> deduplicate(const avro::Schema& schema) {
  Definitions defs;
  VANDO_TRY(collect(schema, defs, 0));
  return replace(schema, defs, 0);
}

}  // namespace vando::avro
