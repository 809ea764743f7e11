// Writing a schema back as its JSON declaration, through any writer of the data model, so that
// it can be stored in any format and read back by the parser (parser.h) as an equal schema.
//
// A primitive is written as its type name ("int"); a logical type, an array, a map and a named
// type as a map with "type" and its attributes:
//   record: type, name, namespace, doc, aliases, fields (each: name, type, doc, default, order,
//           aliases);
//   enum:   type, name, namespace, doc, aliases, symbols, default;
//   fixed:  type, name, namespace, doc, aliases, size;
//   array: type, items; map: type, values;
//   logical types: the underlying type's attributes, then logicalType (and precision, scale for
//           a decimal);
// a union as a sequence of its branches, and a reference as the full name. Optional attributes
// appear only when set (order only when not ascending). A named type writes its simple name,
// and "namespace" only when it differs from the enclosing one ("" for the null namespace inside
// a named namespace). A reference to a type of the null namespace made from inside a named
// namespace is written as its simple name, which the parser finds in the null namespace as long
// as the enclosing namespace defines no type of that simple name.
#pragma once

#include <string>

#include "vando/avro/schema.h"
#include "vando/error/result.h"
#include "vando/serde/ser.h"

namespace vando::avro {

// Writes the declaration of `schema` to `s`; the writer's errors pass through.
Result<void> write_declaration(const Schema& schema, serde::Serializer& s);

// The declaration as compact JSON text.
Result<std::string> declaration_json(const Schema& schema);

}  // namespace vando::avro
