// Schema resolution: reading a value written under one schema (the writer's) as a value of
// another (the reader's).
//
// The rules are Avro's:
//  - a writer's union value is resolved through the branch it was written with; a reader's union
//    takes the first of its branches that matches the writer's schema (the result is a Union of
//    that branch);
//  - primitives match when equal or when the writer's promotes to the reader's: int to long,
//    float or double; long to float or double; float to double; string to bytes and bytes to
//    string;
//  - records, enums and fixeds match by unqualified name (or a reader alias); fixeds also by
//    size; arrays and maps when their items or values match;
//  - record fields are matched by name (or a reader field's alias), in the reader's order: a
//    field the writer lacks takes the reader's default, a field the reader lacks is dropped;
//  - an enum symbol the reader does not know becomes the reader's default symbol;
//  - logical types match by their underlying types and the result takes the reader's logical
//    type (two decimals must agree on precision and scale).
#pragma once

#include "vando/avro/schema.h"
#include "vando/avro/value.h"
#include "vando/error/result.h"

namespace vando::avro {

// `written` is a value decoded with `writer` (decode.h), or shaped by it (validate.h). Fails with
// a ValueError (Resolution) such as "schema resolution failed at 'count': writer's string does
// not match reader's long".
Result<AvroValue> resolve(const AvroValue& written, const Schema& writer, const Schema& reader);

}  // namespace vando::avro
