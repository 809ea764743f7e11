// libFuzzer target for the BSON reader: parses arbitrary bytes, never crashing or reading outside
// them, and checks on every document it accepts that
// - libbson agrees: it validates the document and counts the same top-level entries;
// - iteration visits size() entries, and find() gives each key's first entry;
// - the whole document reads into the value tree as a map of size() entries, the same twice,
//   each value equal to what its element reads alone; the only reading error is an element type
//   the data model cannot show;
// - skipping the document never fails.
#include <bson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "vando/format/bson_reader.h"
#include "vando/ir/ir.h"
#include "vando/serde/impls.h"

namespace {

using vando::Result;
using vando::format::BsonDocument;
using vando::format::BsonElement;
using vando::format::BsonError;
using IR = vando::ir::IntermediateRepresentation;

[[noreturn]] void failure(const char* what) {
  std::fprintf(stderr, "bson_reader_fuzz: %s\n", what);
  std::abort();
}

// The tree, or the error's text.
struct Outcome {
  std::optional<IR> tree;
  std::string error;
};

template <class Source>
Outcome read_tree(const Source& source) {
  Result<IR> r = source.template deserialize<IR>();
  if (r) return {std::move(*r), {}};
  // A validated document fails reading only at an element type that is not shown.
  const BsonError* e = r.error().template downcast<BsonError>();
  if (e == nullptr || e->kind() != BsonError::Kind::UnsupportedType) {
    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    failure("a validated document failed reading for another reason");
  }
  return {std::nullopt, r.error().to_string()};
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.tree.has_value() != b.tree.has_value()) return false;
  if (!a.tree) return a.error == b.error;
  // NaN never equals itself in a tree; compare the debug texts, which spell NaN alike.
  return a.tree->debug_string() == b.tree->debug_string();
}

void check_document(const BsonDocument& doc) {
  // libbson's view of the same bytes.
  bson_t b;
  if (!bson_init_static(&b, doc.bytes().data(), doc.bytes().size())) {
    failure("libbson refuses an accepted document");
  }
  if (static_cast<std::size_t>(bson_count_keys(&b)) != doc.size()) {
    failure("libbson counts other entries");
  }

  std::size_t count = 0;
  for (BsonElement e : doc) {
    ++count;
    std::optional<BsonElement> found = doc.find(e.key());
    if (!found || found->key() != e.key() || found->offset() > e.offset()) {
      failure("find does not give the first entry of a key");
    }
    if (e.as_int64().has_value() != (e.type() == vando::format::BsonType::Int64 ||
                                     e.type() == vando::format::BsonType::Int32)) {
      failure("as_int64 answers for the wrong types");
    }
  }
  if (count != doc.size()) failure("iteration and size() disagree");

  if (!doc.deserialize<vando::serde::IgnoredAny>()) failure("skipping an accepted document failed");

  Outcome whole = read_tree(doc);
  if (!same(whole, read_tree(doc))) failure("reading twice gave different results");
  if (!whole.tree) return;
  const auto* map = whole.tree->get_if<IR::Map>();
  if (map == nullptr || map->entries.size() != doc.size()) {
    failure("the document does not read as a map of size() entries");
  }
  std::size_t i = 0;
  for (BsonElement e : doc) {
    const IR::MapEntry& entry = map->entries[i++];
    const auto* key = entry.key.get_if<std::string>();
    if (key == nullptr || *key != e.key()) failure("a key reads differently");
    Outcome alone = read_tree(e);
    if (!alone.tree || alone.tree->debug_string() != entry.value.debug_string()) {
      failure("an element reads differently alone");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Result<BsonDocument, BsonError> doc =
      BsonDocument::parse(std::span<const std::uint8_t>(data, size));
  if (!doc) {
    if (doc.error().to_string().empty()) failure("an error without text");
    return 0;
  }
  check_document(*doc);
  return 0;
}
