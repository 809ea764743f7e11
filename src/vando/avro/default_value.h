// Turning a field default (held as JSON) into the value of the field's type that it stands for.
//
// The JSON forms are Avro's: null, booleans, integers for int and long (and their logical
// types), numbers for float and double, strings for string, well-formed uuid texts for uuid,
// strings of code points 0-255 for bytes, fixed and decimal, symbol strings for enums, arrays,
// objects for maps and records (a record field absent from the object takes its own default;
// members that name no field are ignored), and for a union a value of its first branch. The
// conversion is json_to_value.h's, in its FieldDefault form: the parser checks every default
// with it, so a default of a parsed schema always converts. The result is shaped by the schema:
// record fields in schema order, union values as Union(0, ...), enum values with their index,
// logical types as their logical kinds.
#pragma once

#include "vando/avro/json_value.h"
#include "vando/avro/named_types.h"
#include "vando/avro/schema.h"
#include "vando/avro/value.h"
#include "vando/error/result.h"

namespace vando::avro {

// `types` are the named types of the schema `schema` belongs to (references are followed through
// it). Fails with a ValueError (Mismatch) "invalid default: expected a long, found string \"x\"".
Result<AvroValue> value_from_default(const JsonValue& json, const Schema& schema,
                                     const NamedTypes& types);

}  // namespace vando::avro
