// Checking a value against the schema it is about to be encoded with, and shaping it to fit.
//
// A value built in code names its record fields and may leave choices to the schema; this step
// makes them:
//  - record fields are matched by name: they come out in schema order, a field the value lacks
//    takes the field's default, and a field the schema does not have (or a repeated one) is an
//    error;
//  - a union keeps a Union value whose index names a branch (the inner value checked against that
//    branch); any other value goes to the first branch that accepts it, as Union(i, ...);
//  - numbers widen as Avro's promotions allow: int to long, float or double; long to float or
//    double; float to double;
//  - an enum takes an Enum or a String value, chosen by symbol (its index is recomputed);
//  - a fixed takes a Fixed or Bytes value of its size; a logical type takes its logical kind or
//    the value of its underlying type (a decimal on a fixed is sign-extended to the fixed's
//    size); a uuid text must be well formed;
//  - strings and map keys must be valid UTF-8;
//  - references are followed to their definitions.
// Values nested deeper than kMaxValueDepth are refused.
#pragma once

#include "vando/avro/schema.h"
#include "vando/avro/value.h"
#include "vando/error/result.h"

namespace vando::avro {

// Arrays, maps, records and unions nested deeper than this are refused.
inline constexpr int kMaxValueDepth = 128;

// The value shaped by `schema`, or a ValueError (Mismatch) such as "value does not match schema
// at 'items[2].name': expected string, found long".
Result<AvroValue> resolve_for_schema(const AvroValue& value, const Schema& schema);

}  // namespace vando::avro
