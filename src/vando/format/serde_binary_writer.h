// The compact binary writer of the data model.
//
// Layout: no header, no padding. Multi-byte numbers, counts and lengths use one byte order
// (little- or big-endian); counts and lengths are unsigned 32-bit. bool, i8 and u8 are one byte;
// wider integers and floats their width; char its scalar value as 4 bytes; a string its byte
// length then its UTF-8 bytes; a byte string its raw bytes with no length; none 0x00 and some
// 0x01 then the value; unit and unit struct 0x00; a newtype struct its inner value. Sequences,
// tuples and maps write their count then their elements (map: key then value); a tuple struct
// its name then count and elements; a struct its field count then name and value per field.
// An enum variant is written by name only (never by index) followed by its content: 0x00 for a
// unit variant, the value for a newtype variant, count and elements for a tuple variant, field
// count and fields for a struct variant. Names are written as strings.
#pragma once

#include <cstdint>
#include <vector>

#include "vando/error/result.h"
#include "vando/format/serde_binary_error.h"
#include "vando/serde/ser.h"

namespace vando::format {

// Appends the encoding of `value` to `out`, in little-endian order when `little_endian` is true
// and big-endian otherwise. On failure `out` is left as it was and the error is returned:
// SerdeBinaryError for 128-bit integers ("i128 is not supported", "u128 is not supported") and
// counts or lengths above 4294967295 ("sequence has too many items, limit is 2^32"), or the
// value's own error unchanged.
//
// A count is the length announced when the compound value was opened; a sequence or map opened
// without a length is written with count 0, so callers announce lengths. A struct's skipped
// fields are not written and its field count is corrected to the fields written.
Result<void> write_serde_binary(serde::SerRef value, bool little_endian,
                                std::vector<std::uint8_t>& out);

}  // namespace vando::format
