// The Parsing Canonical Form of a schema: the one JSON text that schemas equal for reading data
// share, from which fingerprints are taken.
//
// The form keeps only what decoding needs, in a fixed order and without whitespace:
//  - primitives (and logical types, which are stripped to their underlying type) as their type
//    name: "int";
//  - a named type with its full name and no namespace: {"name":"x.y.R","type":"record",
//    "fields":[{"name":"f","type":...}]}, {"name":..,"type":"enum","symbols":[..]},
//    {"name":..,"type":"fixed","size":16};
//  - {"type":"array","items":..}, {"type":"map","values":..}, a union as [..];
//  - a reference, and any later definition of an already written name, as the full name.
// Docs, aliases, defaults, orders and logical-type attributes are dropped; integers are plain
// decimal; strings hold their characters as UTF-8, escaping only '"', '\' and control characters.
#pragma once

#include <string>

#include "vando/avro/schema.h"

namespace vando::avro {

std::string canonical_form(const Schema& schema);

}  // namespace vando::avro
