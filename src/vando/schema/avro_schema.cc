/*
 * Stores Avro values under a schema, and turns the schema itself into and out of a three-entry
 * map. serialise_value encodes, drops the header unless fingerprint_ is set, then compresses;
 * deserialize_value undoes these steps in reverse and resolves the value to this schema if it was
 * written under a different one. Encoding goes through a per-thread cache of writers found by each
 * schema object's own key, so an object whose inner schema changes must also change its key.
 */
#include "vando/schema/avro_schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vando/avro/declaration.h"
#include "vando/avro/decode.h"
#include "vando/avro/parser.h"
#include "vando/avro/resolution.h"
#include "vando/avro/schema_error.h"
#include "vando/serde/de_error.h"
#include "vando/serde/impls.h"

namespace vando::schema {

namespace {

using serde::DeError;

// The per-thread single-object writers, keyed by the identity of the schema object that owns
// them. Entries of schemas that are gone are swept out as the table grows.
class WriterCache {
 public:
  // Returns the codec cached for this key or builds one from the schema. The schema is not
  // compared on a hit, so a key must stay tied to one unchanged schema.
  std::shared_ptr<const avro::SingleObjectCodec> get(const std::shared_ptr<const int>& key,
                                                     const avro::Schema& schema) {
    auto it = entries_.find(key.get());
    // The address alone is not enough for a hit: the entry's owner must still be alive and be this
    // very key.
    if (it != entries_.end() && it->second.owner.lock() == key) return it->second.codec;
    // Sweeping comes before the insertion, so the cost of building and adding an entry is not
    // followed by a scan that includes it.
    if (entries_.size() >= sweep_at_) sweep();
    auto codec = std::make_shared<const avro::SingleObjectCodec>(schema);
    entries_.insert_or_assign(key.get(), Entry{key, codec});
    return codec;
  }

 private:
  struct Entry {
    // Weak, so that the cache does not keep a key alive; expiry is how sweep knows the schema
    // object is gone.
    std::weak_ptr<const int> owner;
    std::shared_ptr<const avro::SingleObjectCodec> codec;
  };
  void sweep() {
    std::erase_if(entries_, [](const auto& e) { return e.second.owner.expired(); });
    // The next limit is twice what survived, at least 64: 50 live entries set it to 100, and 10
    // set it to 64. A table full of live entries is therefore not scanned at each insertion.
    sweep_at_ = std::max<std::size_t>(64, entries_.size() * 2);
  }

  std::unordered_map<const void*, Entry> entries_;
  std::size_t sweep_at_ = 64;
};

// One table per thread needs no lock; a schema used on two threads gets a codec on each.
thread_local WriterCache t_writers;

// The number is never read; only the identity of the allocation matters.
std::shared_ptr<const int> new_cache_key() { return std::make_shared<const int>(0); }

// Two lower-case digits per byte, zero-padded: the bytes 10 and 255 give "0aff".
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// Reads a byte string, or a sequence of integers 0-255.
class StoredBytesVisitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return "bytes"; }
  Result<void> visit_bytes(std::span<const std::uint8_t> b) override {
    bytes.assign(b.begin(), b.end());
    return {};
  }
  // Ends at the first absent element, so an empty sequence gives empty bytes.
  Result<void> visit_seq(serde::SeqAccess& seq) override {
    for (;;) {
      std::optional<std::uint8_t> b = VANDO_TRY(seq.next<std::uint8_t>());
      if (!b) return {};
      bytes.push_back(*b);
    }
  }
  std::vector<std::uint8_t> bytes;
};

// Keeps only the error's text; its original type is lost to the caller.
std::unexpected<VANDOError> custom(const VANDOError& error) {
  return fail(DeError::custom(error.to_string()));
}

// These lists only tell the reader of an error what was allowed. The accepted names are decided by
// the comparisons in visit_map and by codec_from_name, so they must be kept in step.
constexpr std::array<std::string_view, 3> kFields = {"schema", "codec", "fingerprint"};
constexpr std::array<std::string_view, 2> kCodecs = {"null", "deflate"};

// Reads the "schema" entry: a map of one entry, an Avro kind name to the declaration.
class SchemaMapVisitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return "enum Schema"; }
  Result<void> visit_map(serde::MapAccess& map) override {
    // Rejects a wrong size early when the format knows it; without a hint, the count after the
    // value catches it.
    if (auto hint = map.size_hint(); hint && *hint > 1) return fail(invalid_length(*hint));
    std::optional<std::string> kind = VANDO_TRY(map.next_key<std::string>());
    if (!kind) return fail(DeError::missing_field("[KIND]"));
    std::span<const std::string_view> names = avro::schema_kind_names();
    // The name is only checked for being a known kind; the schema is built from the declaration
    // alone.
    if (std::find(names.begin(), names.end(), *kind) == names.end()) {
      return fail(DeError::unknown_variant(*kind, names));
    }
    VANDO_TRY(map.next_value([&](serde::Deserializer& d) -> Result<void> {
      Result<avro::Schema> parsed = avro::parse_schema(d);
      if (!parsed) {
        // Only a schema error is reworded as a DeError; other failures pass through with their
        // type intact.
        if (parsed.error().is<avro::SchemaError>()) return custom(parsed.error());
        return std::unexpected(std::move(parsed).error());
      }
      schema.emplace(std::move(*parsed));
      return {};
    }));
    // The 1 is the entry already read: two more left over make 3, which is reported as the length.
    const std::size_t count = 1 + VANDO_TRY(serde::skip_remaining_entries(map));
    if (count != 1) return fail(invalid_length(count));
    return {};
  }
  std::optional<avro::Schema> schema;
};

// Collects the three entries in whatever order they come. The optionals tell an absent entry from
// a present one, which is how duplicates are refused inside the loop and gaps after it; with
// several missing, schema is reported first, then codec, then fingerprint.
class AvroSchemaVisitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return "struct AvroSchema"; }
  Result<void> visit_map(serde::MapAccess& map) override {
    std::optional<avro::Schema> inner;
    std::optional<avro::Codec> codec;
    std::optional<bool> fingerprint;
    for (;;) {
      std::optional<std::string> key = VANDO_TRY(map.next_key<std::string>());
      if (!key) break;
      if (*key == "schema") {
        if (inner) return fail(DeError::duplicate_field("schema"));
        VANDO_TRY(map.next_value([&](serde::Deserializer& d) -> Result<void> {
          SchemaMapVisitor v;
          VANDO_TRY(d.deserialize_map(v));
          inner = std::move(v.schema);
          return {};
        }));
      } else if (*key == "codec") {
        if (codec) return fail(DeError::duplicate_field("codec"));
        std::string name = VANDO_TRY(map.next_value<std::string>());
        std::optional<avro::Codec> c = avro::codec_from_name(name);
        if (!c) return fail(DeError::unknown_variant(name, kCodecs));
        codec = *c;
      } else if (*key == "fingerprint") {
        if (fingerprint) return fail(DeError::duplicate_field("fingerprint"));
        fingerprint = VANDO_TRY(map.next_value<bool>());
      } else {
        return fail(DeError::unknown_field(*key, kFields));
      }
    }
    if (!inner) return fail(DeError::missing_field("schema"));
    if (!codec) return fail(DeError::missing_field("codec"));
    if (!fingerprint) return fail(DeError::missing_field("fingerprint"));
    value.emplace(std::move(*inner), *codec, *fingerprint);
    return {};
  }
  std::optional<AvroSchema> value;
};

}  // namespace

AvroSchema::AvroSchema(avro::Schema inner, avro::Codec codec, bool fingerprint)
    : inner_(std::move(inner)),
      codec_(codec),
      fingerprint_(fingerprint),
      cache_key_(new_cache_key()) {}

// The copy takes a key of its own, so its writer is built and cached apart from the original's.
AvroSchema::AvroSchema(const AvroSchema& other)
    : inner_(other.inner_),
      codec_(other.codec_),
      fingerprint_(other.fingerprint_),
      cache_key_(new_cache_key()) {}

AvroSchema& AvroSchema::operator=(const AvroSchema& other) {
  if (this != &other) {
    inner_ = other.inner_;
    codec_ = other.codec_;
    fingerprint_ = other.fingerprint_;
    // The writer cached under the old key was built for the old schema; a new key makes the next
    // writer() call build a matching one. Self-assignment skips this and keeps the cached writer.
    cache_key_ = new_cache_key();
  }
  return *this;
}

const avro::SingleObjectCodec& AvroSchema::writer() const {
  // A moved-from schema has no key; give it a fresh key so that it still works.
  if (!cache_key_) const_cast<AvroSchema*>(this)->cache_key_ = new_cache_key();
  // The table still holds the codec after the temporary pointer is gone, and a sweep spares it
  // while this schema holds the key. Do not keep the reference past an assignment to the schema,
  // nor hand it to a thread that may outlive this one.
  return *t_writers.get(cache_key_, inner_);
}

avro::SingleObjectHeader AvroSchema::header() const { return writer().header(); }

Result<void> AvroSchema::serialise_value(const avro::AvroValue& value, serde::Serializer& s) const {
  Result<std::vector<std::uint8_t>> encoded = writer().encode(value);
  if (!encoded) return fail(serde::SerCustomError(encoded.error().to_string()));
  std::span<const std::uint8_t> body(*encoded);
  // encode puts the header first, so cutting that many bytes leaves the bare datum. This comes
  // before compression, which otherwise covers the header too.
  if (!fingerprint_) body = body.subspan(avro::kSingleObjectHeaderSize);
  Result<std::vector<std::uint8_t>> stored = avro::compress(codec_, body);
  if (!stored) return fail(serde::SerCustomError(stored.error().to_string()));
  return s.serialize_bytes(*stored);
}

// The codec and fingerprint settings are taken from this schema, not from writer_schema, so they
// must be those the value was stored with; writer_schema supplies the expected header and the
// layout of the datum.
Result<avro::AvroValue> AvroSchema::deserialize_value(serde::Deserializer& d,
                                                      const AvroSchema& writer_schema) const {
  StoredBytesVisitor v;
  VANDO_TRY(d.deserialize_bytes(v));
  Result<std::vector<std::uint8_t>> plain = avro::decompress(codec_, std::move(v.bytes));
  if (!plain) return custom(plain.error());
  std::span<const std::uint8_t> datum(*plain);
  if (fingerprint_) {
    const avro::SingleObjectHeader expected = writer_schema.header();
    // std::equal below does not check the length of datum, so a short one must be turned away
    // first. A datum of exactly the header's size passes and leaves an empty body for the decoder.
    if (datum.size() < expected.size()) {
      return fail(DeError::custom(
          fmt::format("stored value of {} bytes is shorter than the {}-byte single-object header",
                      datum.size(), expected.size())));
    }
    if (!std::equal(expected.begin(), expected.end(), datum.begin())) {
      return fail(DeError::invalid_value(serde::Unexpected::bytes(), hex(expected)));
    }
    datum = datum.subspan(expected.size());
  }
  // Avro's binary form does not describe itself, so the bytes must be decoded with the schema they
  // were written under before any conversion to this one.
  Result<avro::AvroValue> written = avro::decode(datum, writer_schema.inner_);
  if (!written) return custom(written.error());
  // Read as it was written: resolution would only copy the value.
  if (&writer_schema == this || writer_schema.inner_ == inner_) return std::move(*written);
  Result<avro::AvroValue> resolved = avro::resolve(*written, writer_schema.inner_, inner_);
  if (!resolved) return custom(resolved.error());
  return std::move(*resolved);
}

void AvroSchema::debug(std::string& out) const {
  out.append("AvroSchema { inner: ");
  Result<std::string> declaration = avro::declaration_json(inner_);
  // A declaration that cannot be written gives a placeholder, since debug has no way to report
  // failure.
  out.append(declaration ? *declaration : std::string("<unprintable schema>"));
  out.append(", codec: ");
  out.append(avro::codec_debug_name(codec_));
  out.append(fingerprint_ ? ", fingerprint: true }" : ", fingerprint: false }");
}

}  // namespace vando::schema

vando::Result<void> vando::serde::Serialize<vando::schema::AvroSchema>::serialize(
    const vando::schema::AvroSchema& schema, Serializer& s) {
  // Writes the nested map of kind name to declaration, the shape SchemaMapVisitor reads back. The
  // function captures nothing, so the schema reaches it through kind_map, which must outlive the
  // serialize_entry call that uses it.
  struct KindMap {
    const avro::Schema* schema;
  } kind_map{&schema.inner()};
  SerRef kind_map_ref(&kind_map, [](const void* p, Serializer& w) -> Result<void> {
    const avro::Schema& inner = *static_cast<const KindMap*>(p)->schema;
    SerializeMap* m = VANDO_TRY(w.serialize_map(1));
    VANDO_TRY(m->serialize_entry(inner.kind_name(), inner));
    return m->end();
  });
  SerializeMap* map = VANDO_TRY(s.serialize_map(3));
  VANDO_TRY(map->serialize_entry(std::string_view("schema"), kind_map_ref));
  VANDO_TRY(map->serialize_entry(std::string_view("codec"), avro::codec_name(schema.codec())));
  VANDO_TRY(map->serialize_entry(std::string_view("fingerprint"), schema.fingerprint()));
  return map->end();
}

vando::Result<vando::schema::AvroSchema>
vando::serde::Deserialize<vando::schema::AvroSchema>::deserialize(Deserializer& d) {
  schema::AvroSchemaVisitor v;
  VANDO_TRY(d.deserialize_map(v));
  // The visitor succeeds only after filling value, so the dereference relies on the failure check
  // above.
  return std::move(*v.value);
}
