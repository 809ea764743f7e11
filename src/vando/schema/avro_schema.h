// AvroSchema: the schema kind "avro", an Avro schema with a compression codec and the choice of
// carrying the single-object header in every stored value.
//
// Stored form of the schema (the value of its envelope entry), a map of 3 entries written in
// this order and read in any order, each exactly once:
//   "schema":      a map with one entry, the kind name of `inner` ("Record", "Long", ...) to
//                  its JSON declaration (read from a self-describing reader only);
//   "codec":       "null" or "deflate";
//   "fingerprint": a bool.
//
// Stored form of a value: one byte string, the Avro single object of the value under `inner`
// (the 10-byte header C3 01 + fingerprint, then the binary encoding), without the header when
// `fingerprint` is false, compressed with `codec`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vando/avro/codec.h"
#include "vando/avro/fingerprint.h"
#include "vando/avro/schema.h"
#include "vando/avro/single_object.h"
#include "vando/avro/value.h"
#include "vando/error/result.h"
#include "vando/schema/record_ref.h"
#include "vando/serde/de.h"
#include "vando/serde/ser.h"

namespace vando::schema {

template <>
inline constexpr std::string_view kRecordTypeName<avro::AvroValue> = "vando_avro::value::AvroValue";

class AvroSchema {
 public:
  static constexpr std::string_view kKindName = "avro";
  static constexpr std::string_view kTypeName =
      "vando_storage::record::schema::impls::avro::AvroSchema";
  using Record = avro::AvroValue;

  explicit AvroSchema(avro::Schema inner, avro::Codec codec = avro::Codec::Null,
                      bool fingerprint = true);
  // A copy has its own (empty) per-thread writer cache.
  AvroSchema(const AvroSchema& other);
  AvroSchema& operator=(const AvroSchema& other);
  AvroSchema(AvroSchema&&) noexcept = default;
  AvroSchema& operator=(AvroSchema&&) noexcept = default;

  const avro::Schema& inner() const noexcept { return inner_; }
  avro::Codec codec() const noexcept { return codec_; }
  bool fingerprint() const noexcept { return fingerprint_; }

  // The 10-byte single-object header of `inner`.
  avro::SingleObjectHeader header() const;

  // Writes `value` in stored form as one byte string. A value that does not fit `inner` fails
  // with the Avro text as a custom serialisation error.
  Result<void> serialise_value(const avro::AvroValue& value, serde::Serializer& s) const;

  // Reads a value stored under `writer`, with this schema as the reader's: a byte string (or a
  // sequence of integers 0-255), decompressed with THIS schema's codec; when THIS schema's
  // fingerprint is true, the first 10 bytes must be writer.header() (otherwise the invalid-value
  // error "invalid value: byte array, expected <20 hex digits>"); the rest is decoded with the
  // writer's inner schema and resolved against this one. Codec, datum and resolution failures
  // are custom reader errors with the Avro text.
  Result<avro::AvroValue> deserialize_value(serde::Deserializer& d, const AvroSchema& writer) const;

  // AvroSchema { inner: <schema declaration>, codec: Null|Deflate, fingerprint: true|false }
  void debug(std::string& out) const;

  friend bool operator==(const AvroSchema& a, const AvroSchema& b) {
    return a.codec_ == b.codec_ && a.fingerprint_ == b.fingerprint_ && a.inner_ == b.inner_;
  }

 private:
  // The single-object writer of `inner` for the calling thread, built on first use.
  const avro::SingleObjectCodec& writer() const;

  avro::Schema inner_;
  avro::Codec codec_;
  bool fingerprint_;
  // Identity of this schema object in the per-thread writer caches; a cache entry lives as
  // long as a weak reference to it can be locked.
  std::shared_ptr<const int> cache_key_;
};

}  // namespace vando::schema

template <>
struct vando::serde::Serialize<vando::schema::AvroSchema> {
  static Result<void> serialize(const vando::schema::AvroSchema& schema, Serializer& s);
};
template <>
struct vando::serde::Deserialize<vando::schema::AvroSchema> {
  static Result<vando::schema::AvroSchema> deserialize(Deserializer& d);
};
