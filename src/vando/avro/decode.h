// Decoding an Avro binary datum with the schema it was written with.
//
// The result is shaped by the schema: records carry their field names in schema order, union
// values are Union(index, value), enum values Enum(index, symbol), logical types their logical
// kinds (a uuid on a fixed becomes its text). The input is not trusted: every length and count
// is checked against the bytes that remain before anything is allocated for it, and each way of
// failing is a ValueError (InvalidDatum) with a one-line text, e.g. "invalid datum: string
// length 100 exceeds the 3 remaining bytes".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vando/avro/schema.h"
#include "vando/avro/value.h"
#include "vando/error/result.h"

namespace vando::avro {

// Arrays, maps, records and unions nested deeper than this are refused.
inline constexpr int kMaxDecodeDepth = 128;
// Items that take no bytes (nulls, empty records, zero-size fixeds) cannot be bounded by the
// input, so one datum may hold at most this many of them in arrays.
inline constexpr std::size_t kMaxEmptyItems = std::size_t{1} << 16;

// Decodes one datum that fills `data` exactly (trailing bytes are an error).
Result<AvroValue> decode(std::span<const std::uint8_t> data, const Schema& writer);
// Decodes one datum from the front of `data` and advances `data` past it.
Result<AvroValue> decode_prefix(std::span<const std::uint8_t>& data, const Schema& writer);

}  // namespace vando::avro
