// The JSON writer of the data model: turns any serialisable value into UTF-8 JSON text.
//
// Mapping: bool and numbers as themselves (integers of every width, 128-bit included, as plain
// numbers; floats in shortest round-trip form, an integral float keeping ".0"; NaN and the
// infinities as null); char and string as strings; bytes as an array of numbers 0-255; none,
// unit and unit struct as null; some and newtype struct as the inner value; a unit variant as its
// name; newtype, tuple and struct variants as an object with one member, the variant name; maps
// and structs as objects; sequences and tuples as arrays.
#pragma once

#include <cstdint>
#include <vector>

#include "vando/error/result.h"
#include "vando/format/json_error.h"
#include "vando/serde/ser.h"

namespace vando::format {

// Appends the JSON text of `value` to `out`.
//
// Compact (`pretty` false): no whitespace at all. Pretty: two spaces per nesting level, each
// array element and object member on its own line, ": " between key and value, the closing
// bracket on its own line at the opening line's indentation, and `[]` / `{}` when empty.
//
// Map keys must be strings: string, char and integer keys are written as their text, a unit
// variant key as its name, a newtype struct key as its inner key; any other key fails with the
// JsonError "key must be a string". Errors of the value's own Serialize pass through unchanged.
// On failure `out` is left as it was before the call.
Result<void> write_json(serde::SerRef value, bool pretty, std::vector<std::uint8_t>& out);

}  // namespace vando::format
