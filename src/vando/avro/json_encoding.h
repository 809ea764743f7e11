// The Avro JSON encoding of a datum: converting between JSON text (or a JsonValue) and an
// AvroValue under a schema, in both directions.
//
// The forms are Avro's JSON encoding:
//  - null, booleans and strings as themselves; int and long as JSON integers (in range); float
//    and double as JSON numbers, with NaN and the infinities as the strings "NaN", "Infinity" and
//    "-Infinity" (JSON has no number for them);
//  - bytes and fixed as strings whose code points U+0000-U+00FF are the bytes (a fixed of exactly
//    its size);
//  - an enum as its symbol; an array as a JSON array; a map as an object; a record as an object
//    of its fields (a field absent from the object takes its default; an unknown field is an
//    error);
//  - a union value as null for its null branch, otherwise as an object of one member whose key
//    names the branch: the full name of a named type, else the Avro type name ("int", "array",
//    "map", ...; a logical type is named by its underlying type);
//  - logical types as their underlying types: date and time-millis as int, the other time and
//    timestamp types as long, decimal as its unscaled bytes (bytes or fixed), uuid as its text on
//    a string or its 16 bytes on a fixed, duration as its 12 bytes.
// Reading is json_to_value.h's conversion in its Encoding form, the one field defaults go through
// too. It yields a value shaped by the schema (record fields in schema order, every union value
// a Union, enums with their index, logical types as their logical kinds), so it encodes exactly
// as decode.h would give it back. Failures are ValueErrors (Mismatch) naming the place, e.g.
// "JSON datum does not match schema at 'tags[2]': expected int, found string \"x\"".
#pragma once

#include <string>
#include <string_view>

#include "vando/avro/json_value.h"
#include "vando/avro/schema.h"
#include "vando/avro/value.h"
#include "vando/error/result.h"

namespace vando::avro {

// The value that `json` (a datum in the JSON encoding) stands for under `schema`.
Result<AvroValue> value_from_avro_json(const JsonValue& json, const Schema& schema);

// Parses `text` as one JSON document and converts it as above; malformed JSON fails with the
// JSON reader's error.
Result<AvroValue> read_avro_json(std::string_view text, const Schema& schema);

// The JSON encoding of `value` under `schema`. The value is first checked and shaped by the
// schema (validate.h), so a value built in code works as well as a decoded one; a value that does
// not fit fails with that check's ValueError.
Result<JsonValue> value_to_avro_json(const AvroValue& value, const Schema& schema);

// The same as compact JSON text (one line, no trailing line feed).
Result<std::string> write_avro_json(const AvroValue& value, const Schema& schema);

}  // namespace vando::avro
