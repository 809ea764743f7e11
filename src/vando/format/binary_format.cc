/*
 * Connects the two format structs to the JSON and binary readers and writers, passing on the
 * layout or byte order each one stores.
 */
#include "vando/format/binary_format.h"

#include "vando/format/json_reader.h"
#include "vando/format/json_writer.h"
#include "vando/format/serde_binary_reader.h"
#include "vando/format/serde_binary_writer.h"

namespace vando::format {

Result<Bytes> JsonBinaryFormat::serialise(serde::SerRef value) const {
  Bytes out;
  out.reserve(128);
  VANDO_TRY(write_json(value, pretty, out));
  return out;
}

Result<void> JsonBinaryFormat::run_deserialiser(std::span<const std::uint8_t> bytes,
                                                DeserializeAction action) const {
  // The pretty flag plays no part in reading, so bytes written under either setting can be read by
  // either.
  return with_json_deserializer(bytes, action);
}

Result<Bytes> SerdeBinaryFormat::serialise(serde::SerRef value) const {
  Bytes out;
  VANDO_TRY(write_serde_binary(value, little_endian, out));
  return out;
}

Result<void> SerdeBinaryFormat::run_deserialiser(std::span<const std::uint8_t> bytes,
                                                 DeserializeAction action) const {
  // The byte order must be the one used for writing, since it is taken from this struct and not
  // from the input.
  return with_serde_binary_deserializer(bytes, little_endian, action);
}

}  // namespace vando::format
