// The Avro binary encoding of a value under a schema.
//
// int and long as zig-zag varints; float and double as little-endian IEEE 754; bytes and strings
// as a long length then the bytes; a fixed as its bytes; an enum as its index; a union as the
// branch index then the value; an array or a map as one block (a long count, the items or the
// key/value pairs) followed by the count 0, or only 0 when empty; a record as its fields in
// schema order; logical types as their underlying types (a uuid on a fixed as its 16 bytes, a
// duration as three little-endian unsigned 32-bit numbers).
#pragma once

#include <cstdint>
#include <vector>

#include "vando/avro/schema.h"
#include "vando/avro/value.h"
#include "vando/error/result.h"

namespace vando::avro {

// Checks and shapes `value` with resolve_for_schema (validate.h), then encodes it. Fails with
// the check's ValueError.
Result<std::vector<std::uint8_t>> encode(const AvroValue& value, const Schema& schema);
// The same, appending to `out` (which keeps what it had on failure, possibly followed by a
// partial encoding).
Result<void> encode_to(const AvroValue& value, const Schema& schema,
                       std::vector<std::uint8_t>& out);

// Appends the zig-zag varint of `n`.
void append_long(std::vector<std::uint8_t>& out, std::int64_t n);

}  // namespace vando::avro
